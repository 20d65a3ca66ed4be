"""Shared fixtures for the end-to-end scenarios: the built binary and scratch dirs."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def client_binary() -> str:
    path = os.environ.get("PELORIN_CLIENT_BINARY") or str(ROOT / "build" / "dev" / "pelorin-runner-client")
    if not os.path.exists(path):
        pytest.skip(f"client binary not built: {path}")
    return path


@pytest.fixture
def client() -> str:
    return client_binary()


@pytest.fixture
def clean_env(tmp_path):
    """An environment without any PELORIN_/QUANDREL_ settings of the caller."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PELORIN_", "QUANDREL_"))}
    env["HOME"] = str(tmp_path / "home")
    return env
