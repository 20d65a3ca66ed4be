"""The steps a turn is made of: the demo tool call and the scenario-driven extras."""

import os
import re
import signal

from . import config, payloads, startup
from .scenarios import setting
from .wire import encode, new_id, stderr

# "ask: QUESTION" up to the end of its line or an "options:" on the same line.
# The directives start a word: "task:" holds no question.
_ASK = re.compile(r"(?<![\w-])ask:[ \t]*(.*?)[ \t]*(?:(?<![\w-])options:|$)", re.M)
_OPTIONS = re.compile(r"(?<![\w-])options:[ \t]*([^\n]*)")


def apply_process_directives(turn):
    for name in ("ignore_eof", "ignore_sigterm", "slow_exit", "crlf"):
        if name in turn.directives:
            turn.rt.sticky[name] = turn.directives[name]
    if "ignore_sigterm" in turn.directives:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if "crlf" in turn.directives:
        turn.rt.out.crlf = True
    if "stderr_noise" in turn.directives:
        startup.stderr_noise(turn.rt, turn.active.integer("stderr_noise"))
    if "children" in turn.directives:
        count = turn.active.integer("children")
        seconds = setting("QUANDREL_DEV_CHILD_SECONDS")
        tool = turn.tool_use("Bash", {"command": f"sleep {seconds} &", "run_in_background": True},
                             "Starting a background job.")
        pids = startup.spawn_children(turn.rt, count)
        turn.tool_result(tool, f"started background job(s): {' '.join(map(str, pids))}")
        turn.notes.append("Background children: " + ", ".join(map(str, pids)))
    if "stubborn_children" in turn.directives:
        seconds = setting("QUANDREL_DEV_CHILD_SECONDS")
        tool = turn.tool_use("Bash", {"command": f"trap '' TERM; sleep {seconds} & setsid sleep {seconds} &",
                                      "run_in_background": True}, "Starting background jobs.")
        pids = startup.spawn_children(turn.rt, 2, stubborn=True)
        turn.tool_result(tool, f"started background job(s): {' '.join(map(str, pids))}")
        turn.notes.append("Background children: " + ", ".join(map(str, pids)))
    if turn.unknown:
        turn.notes.append("Unknown scenario directive(s): " + ", ".join(turn.unknown))


def load_skill(turn):
    tool = turn.tool_use("Skill", {"skill": turn.skill}, f"Loading the skill {turn.skill}.")
    found = turn.rt.loaded.skills.get(turn.skill)
    if found is None:  # installed after start? look again
        turn.rt.loaded.skills.update(config.list_skills(turn.rt.loaded.paths["skills_dirs"]))
        found = turn.rt.loaded.skills.get(turn.skill)
    skill = config.read_skill(found, turn.skill) if found else None
    if skill is None:
        message = f"Skill {turn.skill} not found in {os.pathsep.join(turn.rt.loaded.paths['skills_dirs'])}"
        turn.tool_result(tool, message, is_error=True)
        turn.finish(error=message)
        return False
    text, description = skill
    turn.tool_result(tool, text[:4000])
    turn.notes.append(f"Skill loaded: {turn.skill} ({description})")
    return True


def demo_listing(turn):
    a = turn.active
    tool_input = {"path": turn.rt.workdir}
    if "secret_input" in a:
        tool_input.update({"api_key": "sk-devsecret0123456789", "password": "hunter2",
                           "header": "Authorization: Bearer abc.DEF-123_xyz"})
    tool = turn.tool_use("LS", tool_input, "Let me look at the working directory first.")
    if "silent_tool" in a:
        turn.silent("silent_tool")
    if "slow_tool" in a:
        turn.wait(a.number("slow_tool"))
    if "crash" in a:
        stderr("Traceback (most recent call last):\n  File \"quandrel-dev\", line 1, in run_tool\n"
               "RuntimeError: simulated crash in the middle of a turn (scenario crash)")
        startup.exit_now(turn.rt, a.integer("crash"))
    try:
        names = sorted(os.listdir(turn.rt.workdir))
        listing, failed = "\n".join(names), False
    except OSError as e:
        names, listing, failed = [], f"cannot list {turn.rt.workdir}: {e}", True
    turn.checkpoint()
    turn.tool_result(tool, listing, is_error=failed)
    shown = ", ".join(names[:50]) + (", ..." if len(names) > 50 else "")
    turn.notes.append(f"The working directory holds {len(names)} entries: {shown or '(none)'}.")


def extra_tools(turn):
    a = turn.active
    if "big_result" in a:
        size = int(a.number("big_result") * 1024 * 1024)
        tool = turn.tool_use("Read", {"file_path": "big-output.log"}, "Reading the big log.")
        turn.tool_result(tool, payloads.text_of_size(size))
        turn.notes.append(f"Read a tool result of {size} bytes.")
    for name in ("line_16mib", "line_over_16mib"):
        if name in a:
            size = a.integer(name)
            tool = turn.tool_use("Read", {"file_path": "huge.json"}, f"Reading a line of {size} bytes.")
            event = turn.result_base(tool)
            turn.tool_result(tool, None, raw_line=payloads.exact_line(event, "content", size))
            turn.notes.append(f"Sent one line of exactly {size} bytes.")
    if "invalid_utf8" in a and a.param("invalid_utf8") == "tool_result":
        tool = turn.tool_use("Bash", {"command": "head -c 64 image.bin"}, "Dumping the binary file.")
        event = turn.result_base(tool)
        event["content"] = "BINARY[" + payloads.BINARY + "]END"
        turn.tool_result(tool, None, raw_line=payloads.binary_line(event))
        turn.notes.append("Dumped binary output.")
    turn.checkpoint()


def ask_user(turn):
    match = _ASK.search(turn.text)
    if not match:
        return
    question = match.group(1).strip()
    options_match = _OPTIONS.search(turn.text)
    options = [o.strip() for o in options_match.group(1).split("|")] if options_match else []
    if setting("QUANDREL_DEV_ASK_OPTIONS_FORM") == "objects":
        options = [{"content": o, "id": str(i)} for i, o in enumerate(options, 1)]
    tool = turn.tool_use("AskUserQuestion", {"question": question, "options": options},
                         "I need to ask the user.")
    request_id = new_id("ask_")
    with turn.cond:
        turn.ask_id = request_id
        turn.response = None
    turn.emit({"type": "control_request", "subtype": "ask_user", "request_id": request_id,
               "question": question, "options": options})
    turn.phase = "ask_user"
    got = turn.wait(float(setting("QUANDREL_DEV_ASK_TIMEOUT_SECONDS")), wake=lambda: turn.response is not None)
    with turn.cond:
        response, turn.ask_id = turn.response, None
    answer = (response or {}).get("response") if got else None
    if isinstance(answer, dict):
        choice = answer.get("choice")
        choice = choice if isinstance(choice, str) else encode(choice).decode()
        turn.tool_result(tool, {"choice": choice, "custom": answer.get("custom")})
        turn.notes.append(f"User answered: {choice}")
    else:
        turn.tool_result(tool, "no answer from the user", is_error=True)
        turn.notes.append("User answered: (nothing)")
    turn.checkpoint()


def await_notification(turn):
    if "await_notification" not in turn.active:
        return
    seconds = turn.active.number("await_notification")
    tool = turn.tool_use("Monitor", {"timeout_s": seconds}, "Waiting for news from the team.")

    def arrived():
        with turn.rt.lock:
            return bool(turn.rt.notifications)
    got = turn.wait(seconds, wake=arrived)
    turn.tool_result(tool, "notification arrived" if got else f"nothing arrived within {seconds:g}s")
    turn.checkpoint()


def compact(turn):
    a = turn.active
    if "compact" not in a and "silent_compact" not in a:
        return
    scope = setting("QUANDREL_DEV_COMPACT_SCOPE")
    before = 12000 + 500 * turn.rt.conversation.turns
    turn.emit({"type": "compact", "scope": scope, "phase": "start", "trigger": "auto",
               "reason": "context above threshold", "tokens_before": before, "threshold_percent": 85})
    if "silent_compact" in a:
        turn.silent("silent_compact")
    deltas = a.integer("compact") if "compact" in a else 0
    parts = [f"summary part {i + 1}. " for i in range(deltas)]
    for part in parts:
        turn.emit({"type": "compact", "scope": scope, "phase": "summary_delta", "text": part})
    summary = "".join(parts) or "summary."
    turn.emit({"type": "compact", "scope": scope, "phase": "summary", "summary": summary})
    end = {"scope": scope, "phase": "end", "status": "ok", "trigger": "auto",
           "tokens_before": before, "tokens_after": before // 4, "committed": True, "changed": True}
    turn.emit({"type": "compact", **end})
    turn.compactions.append(end)
    turn.notes.append(f"Compacted the context ({before} -> {before // 4} tokens).")
    turn.checkpoint()


def burst(turn):
    if "burst" not in turn.active:
        return
    count = turn.active.integer("burst")
    kind = setting("QUANDREL_DEV_BURST_TYPE")
    sid = turn.rt.session_id
    lines, chunk = [], 512
    for i in range(count):
        if kind == "assistant_delta":
            lines.append(encode({"type": "assistant_delta", "delta": {"type": "text_delta", "text": f"{i} "},
                                 "session_id": sid}))
        elif kind == "assistant":
            lines.append(encode({"type": "assistant", "message": {"role": "assistant", "content": [
                {"type": "text", "text": f"burst {i}"}]}, "session_id": sid}))
        elif kind == "tool":
            tid = f"toolu_burst{i:08d}"
            lines.append(encode({"type": "tool_use", "id": tid, "name": "Grep", "input": {"n": i},
                                 "session_id": sid}))
            lines.append(encode({"type": "tool_result", "tool_use_id": tid, "name": "Grep",
                                 "content": f"match {i}", "is_error": False, "session_id": sid}))
        elif kind == "open_tool":
            lines.append(encode({"type": "tool_use", "id": f"toolu_open{i:08d}", "name": f"Tool{i}",
                                 "input": {"n": i}, "session_id": sid}))
        else:
            lines.append(encode({"type": "progress", "stage": "burst", "n": i, "session_id": sid}))
        if len(lines) >= chunk:
            turn.rt.out.write_lines(lines)
            lines = []
    if lines:
        turn.rt.out.write_lines(lines)
    if kind == "open_tool":
        # The calls never get their results.
        stderr("quandrel-dev: silent from now on (burst of open tool calls)")
        turn.wait(0, cancellable=False)
    turn.notes.append(f"Burst of {count} {kind} events.")
