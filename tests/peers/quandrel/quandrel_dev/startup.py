"""The handshake: everything the process writes before and including its system/init event."""

import os
import sys
import time

from . import children, session_store
from .scenarios import setting
from .wire import stderr

CAPABILITIES = {
    "notification_channel": "stream-json-notification-v1",
    "status_channel": "stream-json-status-v1",
    "skill_load_channel": "stream-json-skill-load-v1",
    "configurable_paths": True,
}


def exit_now(rt, code):
    rt.log.record("exit", code=code)
    try:
        sys.stdout.flush()
    finally:
        os._exit(code)


def choose_session(rt, active):
    given = rt.opts["session_id"]
    if given and "new_session_id" not in active:
        sid = given
    else:
        sid = session_store.new_id()
    rt.session_id = sid
    rt.conversation = session_store.Conversation(rt.loaded.paths["shared_config_dir"], sid)


def config_paths(rt, active):
    paths = dict(rt.loaded.paths)
    paths["skills_dirs"] = list(paths["skills_dirs"])
    if "wrong_paths" in active:
        for key in [k.strip() for k in active.param("wrong_paths").split(",") if k.strip()]:
            if key == "skills_dirs":
                paths[key] = ["/nonexistent/quandrel-dev/skills"]
            elif key in paths:
                paths[key] = "/nonexistent/quandrel-dev/" + key
    if "extra_skills_dir" in active:
        extra = active.param("extra_skills_dir") or os.path.join(rt.workdir, ".quandrel", "extra-skills")
        paths["skills_dirs"].append(extra)
    return paths


def init_event(rt, active):
    event = {
        "type": "system", "subtype": "init", "session_id": rt.session_id, "model": rt.model,
        "tools": rt.loaded.tools, "version": setting("QUANDREL_DEV_INIT_VERSION") or rt.version,
        "cwd": os.getcwd(), "workdir": rt.workdir, "permission_mode": rt.opts["permission_mode"],
        "config_paths": config_paths(rt, active), "skills": sorted(rt.loaded.skills),
        "mcp_servers": rt.loaded.mcp_status, "resumed": rt.conversation.resumed,
        "turns_so_far": rt.conversation.turns,
    }
    if rt.children:
        event["dev_children"] = list(rt.children)
    if "no_capabilities" not in active:
        caps = dict(CAPABILITIES)
        if "missing_capabilities" in active:
            for key in active.param("missing_capabilities").split(","):
                caps.pop(key.strip(), None)
        if "no_configurable_paths" in active:
            caps["configurable_paths"] = False
        event["capabilities"] = caps
    return event


def stderr_noise(rt, count):
    for i in range(1, count + 1):
        word = "error: simulated failure" if i % 10 == 0 else "info: working"
        stderr(f"quandrel-dev stderr line {i} {word}")


def spawn_children(rt, count, stubborn=False):
    children.reap_quietly()
    pids = children.spawn_stubborn() if stubborn else children.spawn(count)
    rt.children += pids
    for pid in pids:
        if stubborn:
            rt.log.record("child", child_pid=pid, ignores_sigterm=True, new_session=pid == pids[-1])
        else:
            rt.log.record("child", child_pid=pid)
        stderr(f"quandrel-dev: started background child pid {pid}")
    return pids


def run(rt):
    """Writes the handshake. Returns normally when the session is ready for input."""
    active = rt.active()
    if "exit_before_init" in active:
        stderr("fatal: quandrel-dev exits before init (scenario exit_before_init)")
        exit_now(rt, active.integer("exit_before_init"))
    if "init_delay" in active:
        time.sleep(active.number("init_delay"))
    if "children" in active:
        spawn_children(rt, active.integer("children"))
    if "stubborn_children" in active:
        spawn_children(rt, 2, stubborn=True)
    if "detached_child" in active:
        children.reap_quietly()
        for pid in children.spawn_detached():
            rt.children.append(pid)
            rt.log.record("child", child_pid=pid, detached=True)
            stderr(f"quandrel-dev: started detached child pid {pid}")
    if "stderr_noise" in active:
        stderr_noise(rt, active.integer("stderr_noise"))
    choose_session(rt, active)
    if "no_init" in active:
        stderr("quandrel-dev: holding back the init event (scenario no_init)")
        return False
    if "garbage" in active:
        rt.out.write_garbage_block()
    if "status_before_init" in active:
        rt.out.emit({"type": "status", "request_id": "", "state": "starting"})
    if "wrong_first_event" in active:
        rt.out.emit({"type": "system", "subtype": "ready", "session_id": rt.session_id})
    event = init_event(rt, active)
    rt.out.emit(event)
    rt.log.record("init", event=event)
    if "init_then_exit" in active:
        stderr("quandrel-dev: exiting right after init (scenario init_then_exit)")
        exit_now(rt, active.integer("init_then_exit"))
    return True
