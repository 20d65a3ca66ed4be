#!/usr/bin/env bash
# The main job end to end on this machine: builds the runner, starts the
# development control plane and the development agent CLI on 127.0.0.2, sends
# the agent a message and shows the conversation and the runner's log.
#
# The runner host that performs the turn is still being built; until it lands
# this script builds the program and shows its configuration checks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" >/dev/null
bin=build/dev/pelorin-runner-client
echo "== $bin -h"
"$bin" -h 2>&1 | head -5 || true
echo "== a loopback address is refused by design:"
"$bin" --api-url http://localhost:8080 --quandrel-bin sh 2>&1 || true
