"""The configuration the CLI reads at start: paths from the environment, the three JSON files of the
shared configuration directory and the skill directories."""

import json
import os

from . import mcp_probe
from .wire import stderr

BUILTIN_TOOLS = ["Bash", "Read", "Write", "Edit", "Glob", "Grep", "LS", "WebFetch", "Skill",
                 "AskUserQuestion"]
TEAM_TOOLS = ["team_ask_user", "team_send_message", "team_list_members"]


def resolve_paths(workdir):
    """The paths in use: each variable when set, else the CLI's own default."""
    env = os.environ
    shared = env.get("QUANDREL_CONFIG_DIR") or os.path.join(os.path.expanduser("~"), ".quandrel")
    workspace = env.get("QUANDREL_WORKSPACE_CONFIG_DIR") or os.path.join(workdir, ".quandrel")
    skills_var = env.get("QUANDREL_SKILLS_DIRS")
    if skills_var:
        skills = [p for p in skills_var.split(os.pathsep) if p]
    else:
        skills = [os.path.join(workspace, "skills")]
    mcp = env.get("QUANDREL_MCP_CONFIG") or os.path.join(shared, "mcp_config.json")
    return {"shared_config_dir": shared, "workspace_config_dir": workspace,
            "mcp_config": mcp, "skills_dirs": skills}


def _read_json(path, what, required):
    try:
        with open(path, "rb") as f:
            data = json.loads(f.read().decode("utf-8"))
    except FileNotFoundError:
        if required:
            stderr(f"error: {what} {path} not found")
        return None
    except (OSError, ValueError) as e:
        stderr(f"error: cannot read {what} {path}: {e}")
        return None
    if not isinstance(data, dict):
        stderr(f"error: {what} {path} is not a JSON object")
        return None
    return data


def read_skill(directory, name):
    """(text of SKILL.md, description) or None."""
    path = os.path.join(directory, name, "SKILL.md")
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
    except OSError:
        return None
    description = ""
    lines = text.splitlines()
    if lines and lines[0].strip() == "---":
        for line in lines[1:]:
            if line.strip() == "---":
                break
            key, _, value = line.partition(":")
            if key.strip() == "description":
                description = value.strip()
    if not description:
        description = next((l.strip().lstrip("#").strip() for l in lines if l.strip() and l.strip() != "---"), "")
    return text, description


def list_skills(skill_dirs):
    """Skill names found in the directories, first directory winning, sorted."""
    found = {}
    for directory in skill_dirs:
        try:
            entries = sorted(os.listdir(directory))
        except OSError:
            continue
        for name in entries:
            if name not in found and os.path.isfile(os.path.join(directory, name, "SKILL.md")):
                found[name] = directory
    return found


class Loaded:
    """What the process read at start."""

    def __init__(self, workdir, disallowed, no_team_tools):
        self.paths = resolve_paths(workdir)
        shared = self.paths["shared_config_dir"]
        self.model_config = _read_json(os.path.join(shared, "model_config.json"), "model config", False) or {}
        extra = _read_json(os.path.join(shared, "extra_tools.json"), "extra tools", False) or {}
        self.extra_tools = sorted(k for k, v in extra.items() if isinstance(v, dict) and v.get("enabled") is True)
        mcp = _read_json(self.paths["mcp_config"], "MCP config", bool(os.environ.get("QUANDREL_MCP_CONFIG"))) or {}
        servers = mcp.get("mcpServers")
        self.mcp_servers = servers if isinstance(servers, dict) else {}
        self.skills = list_skills(self.paths["skills_dirs"])
        self.mcp_status = []
        mcp_tools = []
        probe = os.environ.get("QUANDREL_DEV_MCP_PROBE", "0") not in ("", "0")
        for name in sorted(self.mcp_servers):
            entry = self.mcp_servers[name]
            if not isinstance(entry, dict) or entry.get("disabled") is True:
                continue
            if probe:
                tools, error = mcp_probe.list_tools(entry)
                if error:
                    stderr(f"warning: MCP server {name} unavailable: {error}")
                    self.mcp_status.append({"name": name, "status": "failed"})
                    continue
                mcp_tools += [f"{name}_{t}" for t in tools]
            elif name == "team":
                mcp_tools += TEAM_TOOLS
            self.mcp_status.append({"name": name, "status": "connected"})
        if no_team_tools:
            mcp_tools = [t for t in mcp_tools if not t.startswith("team_")]
        blocked = set(disallowed or [])
        self.tools = [t for t in BUILTIN_TOOLS + self.extra_tools + mcp_tools if t not in blocked]

    def summary(self):
        """What the dev log records; header values (credentials) are left out."""
        return {"paths": self.paths, "model_config_keys": sorted(self.model_config),
                "extra_tools": self.extra_tools, "mcp_servers": {
                    n: {"url": e.get("url"), "transport": e.get("transport"),
                        "header_names": sorted((e.get("headers") or {}).keys())
                        if isinstance(e.get("headers"), dict) else []}
                    for n, e in self.mcp_servers.items() if isinstance(e, dict)},
                "skills": sorted(self.skills), "tools": self.tools}
