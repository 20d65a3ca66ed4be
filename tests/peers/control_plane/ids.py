"""Identifiers and bearer tokens issued by the development control plane."""
import re
import secrets
import string

_ALNUM = string.ascii_letters + string.digits

AGENT_TOKEN_PREFIX = "pa_"
RUNNER_TOKEN_PREFIX = "pr_"
TOKEN_RE = re.compile(r"^(pa|pr)_[A-Za-z0-9]{16,}$")


def new_token(prefix: str) -> str:
    return prefix + "".join(secrets.choice(_ALNUM) for _ in range(32))


def new_id(prefix: str) -> str:
    return f"{prefix}_{secrets.token_hex(6)}"


def is_agent_token(text: str) -> bool:
    return bool(TOKEN_RE.match(text)) and text.startswith(AGENT_TOKEN_PREFIX)
