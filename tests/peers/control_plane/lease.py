"""The agent lease: one holder at a time, a fence that grows with every new holder."""
import time


class Lease:
    def __init__(self, first_fence: int = 1):
        self.fence = first_fence - 1  # last fence issued
        self.holder = None            # instance id, or None
        self.expires = 0.0            # monotonic time
        self.history = []             # grants, renewals, releases, takeovers

    def _log(self, event, **fields):
        self.history.append({"event": event, "at": time.time(), "fence": self.fence,
                             "holder": self.holder, **fields})

    def held(self) -> bool:
        return self.holder is not None and time.monotonic() < self.expires

    def acquire(self, instance_id: str, ttl: float):
        """Returns the fence, or None when another holder owns the lease."""
        now = time.monotonic()
        if self.held() and self.holder != instance_id:
            self._log("conflict", requester=instance_id)
            return None
        if self.held() and self.holder == instance_id:
            self.expires = now + ttl
            self._log("renew")
            return self.fence
        self.fence += 1
        self.holder = instance_id
        self.expires = now + ttl
        self._log("grant")
        return self.fence

    def check(self, header_value):
        """HTTP status refusing a fenced call, or None when the fence is current."""
        if header_value is None:
            return 428
        text = header_value.strip()
        if not text.isdigit():
            return 409
        if not self.held() or int(text) != self.fence:
            return 409
        return None

    def release(self, instance_id, fence) -> bool:
        if self.held() and self.holder == instance_id and fence == self.fence:
            self.holder = None
            self._log("release", requester=instance_id)
            return True
        self._log("release_refused", requester=instance_id, given=fence)
        return False

    def take(self, holder: str, ttl: float) -> int:
        self.fence += 1
        self.holder = holder
        self.expires = time.monotonic() + ttl
        self._log("taken")
        return self.fence

    def give_back(self):
        self.holder = None
        self._log("given_back")

    def expire(self):
        self.expires = 0.0
        self._log("expired")

    def describe(self) -> dict:
        return {"fence": self.fence, "holder": self.holder if self.held() else None,
                "held": self.held(),
                "expires_in": max(0.0, self.expires - time.monotonic()) if self.held() else 0.0,
                "history": self.history[-50:]}
