#!/usr/bin/env bash
# The main job end to end on this machine: builds the runner, starts the
# development control plane and the runner with the development agent CLI on
# 127.0.0.2, sends the agent a message, shows the conversation as the control
# plane received it and the runner's log, and stops everything. When the
# runner or the control plane ends early, their log is shown at once.
# PELORIN_DEMO_BINARY names an executable to use instead of building one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=/usr/bin/python3
cp_dir=$root/tests/peers/control_plane

scripts/install-deps.sh
if [ -n "${PELORIN_DEMO_BINARY:-}" ]; then
  bin=$PELORIN_DEMO_BINARY  # an executable built elsewhere
else
  echo "== building (cmake --preset dev; the first build takes several minutes)"
  cmake --preset dev >/dev/null
  # ninja's own progress ([done/total] per step) shows how far the build is.
  cmake --build --preset dev -j "$(nproc)" --target pelorin-runner-client
  bin=$root/build/dev/pelorin-runner-client
  echo "   built $bin"
fi

work=$(mktemp -d /tmp/pelorin-demo.XXXXXX)
cp_pid=""
runner_pid=""
stop_pid() {  # stop_pid PID: SIGTERM, then wait for it
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop_pid "$runner_pid"
  stop_pid "$cp_pid"
}
trap cleanup EXIT

# The log of a process that ended early, instead of waiting out a time-out.
died() {  # died PID DESCRIPTION LOG
  if kill -0 "$1" 2>/dev/null; then return 1; fi
  local code=0
  wait "$1" 2>/dev/null || code=$?
  echo "demo: $2 exited early (exit code $code); its log ($3):" >&2
  cat "$3" >&2
  return 0
}

wait_for() {  # wait_for SECONDS DESCRIPTION PID LOG COMMAND...: PID must stay alive meanwhile
  local limit=$1 what=$2 pid=$3 log=$4
  shift 4
  for _ in $(seq $((limit * 10))); do
    if "$@"; then return 0; fi
    if died "$pid" "$what" "$log"; then return 1; fi
    sleep 0.1
  done
  echo "demo: timed out waiting for $what; its log is $log" >&2
  return 1
}

echo "== starting the development control plane on 127.0.0.2"
"$python" "$cp_dir/server.py" --host 127.0.0.2 --port 0 --invite-code DEMO-INVITE \
  >"$work/control-plane.out" 2>"$work/control-plane.log" &
cp_pid=$!
wait_for 15 "the control plane" "$cp_pid" "$work/control-plane.log" grep -qs '^listening ' "$work/control-plane.out"
url=$(sed -n 's/^listening //p' "$work/control-plane.out")
echo "   $url"

echo "== starting the runner with the development agent CLI (workdir $work/workdir)"
mkdir -p "$work/workdir"
# The development agent CLI pauses between its events the way a real model
# does, so that the live events arrive while the turn runs.
QUANDREL_DEV_STEP_DELAY_MS=150 "$bin" --api-url "$url" --join-token DEMO-INVITE --agent-name demo-agent --role-title "Demo helper" \
  --workdir "$work/workdir" --quandrel-bin "$root/tests/peers/quandrel/quandrel.py" \
  --heartbeat-interval 5 --poll-interval 0.5 --lease-interval 5 \
  </dev/null >/dev/null 2>"$work/runner.log" &
runner_pid=$!
wait_for 30 "the runner" "$runner_pid" "$work/runner.log" grep -qs 'msg="Runner 已启动"' "$work/runner.log"

echo "== sending the agent a message"
"$python" "$cp_dir/ctl.py" --url "$url" send-message "Hello! What is in your working directory?" >/dev/null
has_reply() { [ "$("$python" "$cp_dir/ctl.py" --url "$url" messages)" != "[]" ]; }
wait_for 30 "the reply" "$runner_pid" "$work/runner.log" has_reply
sleep 0.5  # the turn's finish and completion follow the reply

echo "== the conversation as the control plane received it"
PYTHONPATH=$cp_dir "$python" - "$url" <<'EOF'
import sys
from client import DevControl

dev = DevControl(sys.argv[1])
for item in dev.inbox():
    print(f"user      > {item['message']['text']}")
shown = ("/turns", "/assistant-events", "/events", "/compact-events", "/usage", "/messages", "/done", "/finish")
for q in dev.requests(path="/api/v1/agent/"):
    if q["method"] != "POST" or not q["path"].endswith(shown):
        continue
    body, path = q.get("json") or {}, q["path"]
    if path.endswith("/api/v1/agent/turns"):
        line = f"turn        started {body['turn_id']} for {body['delivery_id']}"
    elif path.endswith("/assistant-events"):
        line = f"assistant   {body['content']}"
    elif path.endswith("/events"):
        took = f" ({body['duration_ms']} ms)" if body.get("duration_ms") is not None else ""
        detail = (body.get("detail") or "").replace("\n", ", ")
        line = f"tool        {body.get('name')} {body.get('phase')}{took}: {detail}"
    elif path.endswith("/usage"):
        u = body["usage"]
        line = f"usage       {u.get('input_tokens')} tokens in, {u.get('output_tokens')} out"
    elif path.endswith("/messages"):
        line = "reply     < " + body["text"].replace("\n", "\n            ")
    elif path.endswith("/finish"):
        line = f"turn        {body['status']}"
    else:
        line = "inbox       item marked done"
    print(f"{line}   [HTTP {q['status']}]")
problems = dev.violations()
print(f"protocol checks: {len(problems)} violation(s)")
EOF

echo "== stopping the runner (SIGTERM)"
kill -TERM "$runner_pid"
code=0
wait "$runner_pid" || code=$?
runner_pid=""
echo "   runner exit code: $code"

echo "== the runner's log"
cat "$work/runner.log"

stop_pid "$cp_pid"
cp_pid=""
echo "== done; logs kept in $work"
