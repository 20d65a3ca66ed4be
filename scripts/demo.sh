#!/usr/bin/env bash
# The main job end to end on this machine: builds the runner, starts the
# development control plane and the runner with the development agent CLI on
# 127.0.0.2, sends the agent a message, shows the conversation as the control
# plane received it and the runner's log, and stops everything. When the
# runner or the control plane ends early, their log is shown at once.
# PELORIN_DEMO_BINARY names an executable to use instead of building one.
#
# --web: the same with the web console: the runner also offers its terminal and
# workspace, its working directory holds a small Git repository, and instead of
# stopping after the first reply the demo prints the console's address and runs
# until Ctrl-C. PELORIN_DEMO_WEB_PORT picks the console's port (default: a free
# one).
set -euo pipefail
web=0
for arg in "$@"; do
  case $arg in
    --web) web=1 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument $arg (try --help)" >&2; exit 2 ;;
  esac
done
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
cp_args=(--host 127.0.0.2 --port 0 --invite-code DEMO-INVITE)
runner_extra=()
if [ "$web" = 1 ]; then
  cp_args+=(--web-port "${PELORIN_DEMO_WEB_PORT:-0}")
  runner_extra=(--enable-terminal --enable-workspace)
fi
"$python" "$cp_dir/server.py" "${cp_args[@]}" \
  >"$work/control-plane.out" 2>"$work/control-plane.log" &
cp_pid=$!
ready_line='^listening '
[ "$web" = 1 ] && ready_line='^console '
wait_for 15 "the control plane" "$cp_pid" "$work/control-plane.log" grep -qs "$ready_line" "$work/control-plane.out"
url=$(sed -n 's/^listening //p' "$work/control-plane.out")
echo "   $url"

echo "== starting the runner with the development agent CLI (workdir $work/workdir)"
mkdir -p "$work/workdir"
if [ "$web" = 1 ] && command -v git >/dev/null; then
  # something for the Git views: a commit, and a change on top of it
  (cd "$work/workdir" && export GIT_AUTHOR_NAME=Demo GIT_AUTHOR_EMAIL=demo@example.invalid \
     GIT_COMMITTER_NAME=Demo GIT_COMMITTER_EMAIL=demo@example.invalid GIT_CONFIG_NOSYSTEM=1 HOME=$work &&
   git init -q && printf '# Demo\n\nA working directory for the Pelorin runner.\n' >README.md &&
   git add README.md && git commit -qm "Add the README" &&
   printf '# Demo\n\nA working directory for the Pelorin runner,\nopened in the web console.\n' >README.md)
fi
# The development agent CLI pauses between its events the way a real model
# does, so that the live events arrive while the turn runs.
QUANDREL_DEV_STEP_DELAY_MS=150 "$bin" --api-url "$url" --join-token DEMO-INVITE --agent-name demo-agent --role-title "Demo helper" \
  --workdir "$work/workdir" --quandrel-bin "$root/tests/peers/quandrel/quandrel.py" \
  --heartbeat-interval 5 --poll-interval 0.5 --lease-interval 5 "${runner_extra[@]}" \
  </dev/null >/dev/null 2>"$work/runner.log" &
runner_pid=$!
wait_for 30 "the runner" "$runner_pid" "$work/runner.log" grep -qs 'msg="Runner 已启动"' "$work/runner.log"

echo "== sending the agent a message"
"$python" "$cp_dir/ctl.py" --url "$url" send-message "Hello! What is in your working directory?" >/dev/null
has_reply() { [ "$("$python" "$cp_dir/ctl.py" --url "$url" messages)" != "[]" ]; }
wait_for 30 "the reply" "$runner_pid" "$work/runner.log" has_reply

if [ "$web" = 1 ]; then
  console=$(sed -n 's/^console //p' "$work/control-plane.out")
  echo "== the web console is ready: open it in a browser"
  echo
  echo "   $console"
  echo
  echo "   The agent 'demo-agent' has answered one message; chat with it, send commands,"
  echo "   browse and change its working directory ($work/workdir) and open terminals."
  echo "   Logs: $work/runner.log, $work/control-plane.log. Ctrl-C stops the demo."
  # Until Ctrl-C (or SIGTERM) or until the runner or the control plane ends.
  trap 'exit 0' INT TERM
  while ! died "$runner_pid" "the runner" "$work/runner.log" && ! died "$cp_pid" "the control plane" "$work/control-plane.log"; do
    sleep 0.5
  done
  exit 1
fi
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
