"""Scenario names, their parameters and how a set of active scenarios is read.

A scenario is switched on for the whole process by QUANDREL_DEV_SCENARIO (comma-separated) or for one
turn by a directive "scenario:NAME" inside the user text. "NAME=VALUE" overrides the scenario's main
parameter for that activation only; otherwise the parameter comes from its environment variable.
"""

import os
import re

# name -> (main parameter env var or None, default, kind)
# kind: "startup" acts before or in the init event, "process" changes the process for good once on,
# "turn" shapes one turn, "control" changes how control messages are answered while it is active.
SCENARIOS = {
    # --version probe
    "version_fail": ("QUANDREL_DEV_VERSION_EXIT_CODE", "1", "startup"),
    "version_hang": ("QUANDREL_DEV_VERSION_HANG_SECONDS", "1000", "startup"),
    # launch and handshake
    "init_delay": ("QUANDREL_DEV_INIT_DELAY_SECONDS", "5", "startup"),
    "no_init": (None, None, "startup"),
    "exit_before_init": ("QUANDREL_DEV_EXIT_BEFORE_INIT_CODE", "2", "startup"),
    "init_then_exit": ("QUANDREL_DEV_INIT_THEN_EXIT_CODE", "0", "startup"),
    "wrong_first_event": (None, None, "startup"),
    "status_before_init": (None, None, "startup"),
    "no_capabilities": (None, None, "startup"),
    "missing_capabilities": ("QUANDREL_DEV_MISSING_CAPS", "status_channel,skill_load_channel", "startup"),
    "no_configurable_paths": (None, None, "startup"),
    "wrong_paths": ("QUANDREL_DEV_WRONG_PATH_KEYS",
                    "shared_config_dir,workspace_config_dir,mcp_config,skills_dirs", "startup"),
    "extra_skills_dir": ("QUANDREL_DEV_EXTRA_SKILLS_DIR", "", "startup"),
    "no_team_tools": (None, None, "startup"),
    "new_session_id": (None, None, "startup"),
    # the process as a whole
    "ignore_eof": (None, None, "process"),
    "ignore_sigterm": (None, None, "process"),
    "slow_exit": ("QUANDREL_DEV_SLOW_EXIT_SECONDS", "3", "process"),
    "crlf": (None, None, "process"),
    "children": ("QUANDREL_DEV_CHILDREN", "1", "process"),
    "stubborn_children": (None, None, "process"),
    "detached_child": (None, None, "process"),
    "stderr_noise": ("QUANDREL_DEV_STDERR_LINES", "60", "process"),
    # one turn
    "slow_tool": ("QUANDREL_DEV_SLOW_TOOL_SECONDS", "5", "turn"),
    "silence": ("QUANDREL_DEV_SILENCE_SECONDS", "0", "turn"),
    "silent_tool": ("QUANDREL_DEV_SILENT_TOOL_SECONDS", "0", "turn"),
    "silent_compact": ("QUANDREL_DEV_SILENT_COMPACT_SECONDS", "0", "turn"),
    "crash": ("QUANDREL_DEV_CRASH_CODE", "3", "turn"),
    "compact": ("QUANDREL_DEV_COMPACT_DELTAS", "3", "turn"),
    "partial": (None, None, "turn"),
    "garbage": (None, None, "turn"),
    "line_16mib": ("QUANDREL_DEV_LINE_BYTES", "16777216", "turn"),
    "line_over_16mib": ("QUANDREL_DEV_OVER_LINE_BYTES", "16777217", "turn"),
    "big_result": ("QUANDREL_DEV_BIG_RESULT_MIB", "8", "turn"),
    "invalid_utf8": ("QUANDREL_DEV_INVALID_UTF8_WHERE", "tool_result", "turn"),
    "burst": ("QUANDREL_DEV_BURST_COUNT", "10000", "turn"),
    "await_notification": ("QUANDREL_DEV_AWAIT_SECONDS", "30", "turn"),
    "error_event": (None, None, "turn"),
    "error_result": (None, None, "turn"),
    "unknown_control": (None, None, "turn"),
    "events_after_result": (None, None, "turn"),
    "exit_after_result": ("QUANDREL_DEV_EXIT_AFTER_RESULT_CODE", "0", "turn"),
    "secret_input": (None, None, "turn"),
    # control answers
    "status_silent": (None, None, "control"),
    "status_wrong_id": (None, None, "control"),
    "status_delay": ("QUANDREL_DEV_STATUS_DELAY_SECONDS", "6", "control"),
}

# Plain parameters that belong to no single scenario: env var -> default.
SETTINGS = {
    "QUANDREL_DEV_VERSION": "6.20.1",
    "QUANDREL_DEV_INIT_VERSION": "",
    "QUANDREL_DEV_MODEL": "quandrel-dev-1",
    "QUANDREL_DEV_LOG": "",
    "QUANDREL_DEV_MCP_PROBE": "0",
    "QUANDREL_DEV_STEP_DELAY_MS": "0",
    "QUANDREL_DEV_ASK_TIMEOUT_SECONDS": "0",
    "QUANDREL_DEV_ASK_OPTIONS_FORM": "text",
    "QUANDREL_DEV_COMPACT_SCOPE": "partial",
    "QUANDREL_DEV_COMPACT_IN_RESULT": "1",
    "QUANDREL_DEV_BURST_TYPE": "progress",
    "QUANDREL_DEV_CHILD_SECONDS": "1000",
    "QUANDREL_DEV_CHILD_NEW_SESSION": "0",
    "QUANDREL_DEV_EOF_EXIT_CODE": "0",
}

_DIRECTIVE = re.compile(r"(?<![\w-])scenario:([A-Za-z0-9_.,=\-/]+)")


def setting(name):
    value = os.environ.get(name)
    return SETTINGS[name] if value is None or value == "" else value


class UnknownScenario(ValueError):
    pass


def parse_list(text):
    """Parses "a,b=3" into {"a": None, "b": "3"}; unknown names raise UnknownScenario."""
    active = {}
    for item in (text or "").split(","):
        item = item.strip()
        if not item:
            continue
        name, sep, value = item.partition("=")
        name = name.strip()
        if name not in SCENARIOS:
            raise UnknownScenario(name)
        active[name] = value if sep else None
    return active


def from_env():
    return parse_list(os.environ.get("QUANDREL_DEV_SCENARIO", ""))


def from_text(text):
    """Directives found in a user text; unknown names are returned separately, not raised."""
    active, unknown = {}, []
    for match in _DIRECTIVE.finditer(text or ""):
        for item in match.group(1).split(","):
            name = item.partition("=")[0]
            if name in SCENARIOS:
                active.update(parse_list(item))
            elif name:
                unknown.append(name)
    return active, unknown


class Active:
    """A set of active scenarios with their parameter overrides."""

    def __init__(self, *layers):
        self.values = {}
        for layer in layers:
            self.values.update(layer)

    def __contains__(self, name):
        return name in self.values

    def names(self):
        return sorted(self.values)

    def param(self, name):
        """The main parameter of an active scenario as text."""
        env_name, default, _ = SCENARIOS[name]
        override = self.values.get(name)
        if override is not None:
            return override
        if env_name and os.environ.get(env_name, "") != "":
            return os.environ[env_name]
        return default

    def number(self, name):
        return float(self.param(name))

    def integer(self, name):
        return int(float(self.param(name)))
