"""A notification socket of the test's own, as a service manager holds one (no tests here): a unix
datagram socket at a path or under an abstract "@" name, read by a thread that keeps every
datagram with the time it came and the sender's process id."""
import socket
import struct
import threading
import time


class NotifySocket:
    def __init__(self, name):
        self.name = name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)
        self.sock.settimeout(0.2)
        self.messages = []  # (monotonic time, sender pid, text)
        self.lock = threading.Lock()
        self.closed = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        space = socket.CMSG_SPACE(struct.calcsize("3i"))
        while not self.closed:
            try:
                data, anc, _, _ = self.sock.recvmsg(4096, space)
            except (socket.timeout, OSError):
                continue
            pid = None
            for level, kind, payload in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid = struct.unpack("3i", payload[:struct.calcsize("3i")])[0]
            with self.lock:
                self.messages.append((time.monotonic(), pid, data.decode()))

    def all(self, since=0.0):
        with self.lock:
            return [m for m in self.messages if m[0] >= since]

    def lines(self, since=0.0):
        """Every state line received, in order."""
        return [line for _, _, text in self.all(since) for line in text.split("\n")]

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        raise AssertionError(f"no {what} within {timeout}s: {self.all()}")

    def close(self):
        self.closed = True
        self.thread.join()
        self.sock.close()
