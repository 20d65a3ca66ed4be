"""Workspace channel endpoint (/ws/runner/workspace); driven through /_dev/ws/workspace/..."""
from ws_channel import Channel, add_channel, register_dev


def register(app, state):
    add_channel(app, state, Channel("workspace", "/ws/runner/workspace",
                                    {"type", "agent_id", "root", "git", "git_history"}))
    register_dev(app)
