#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests, the
# Windows build with its unit tests under wine, the end-to-end scenarios
# against the development peers, and the unit tests once more under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
#
# The builds run in the background at idle priority, in two queues: the
# presets one after the other, and beside them the release builds the upgrade
# scenarios use. Each group of tests runs in the foreground, one group at a
# time, as soon as what it needs is built. The tests spend much of their time
# waiting (sockets, timers, wine), and the builds take only the CPU the tests
# leave, so the tests see an unloaded machine while no core sits idle.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every step is echoed with the seconds since the start: the stages' times.
PS4='+ [${SECONDS}s] '
set -x

scripts/install-deps.sh

jobs=$(nproc)
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# Four builds (three presets and the upgrade scenarios' release builds) must
# fit in the cache together.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
preset=${PELORIN_TEST_PRESET:-dev}
windows=$([ "${PELORIN_SKIP_WINDOWS:-0}" != 1 ] && echo 1 || echo 0)
sanitizers=$([ "${PELORIN_SKIP_SANITIZERS:-0}" != 1 ] && echo 1 || echo 0)

# The upgrade scenarios take the releases built here ahead of them as they
# are (tests/e2e/test_upgrade_support.py), when they carry this run's tag.
export PELORIN_UPGRADE_E2E_BUILD_TAG="test.sh $$ $(date +%s%N)"
export PELORIN_RELEASE_JOBS="$jobs"
# Their sources compiled in batches, as the presets' are.
export PELORIN_UPGRADE_E2E_CMAKE_ARGS="${PELORIN_UPGRADE_E2E_CMAKE_ARGS--DPELORIN_UNITY_SOURCES=ON}"

# A stage's log and its exit code, once it has ended; the background queues
# count their seconds from this script's start.
t0=$(date +%s)
stages=build/test-stages
rm -rf "$stages"
mkdir -p "$stages"

# Idle priority for the background builds; plain nice where that is refused.
idle=(chrt --idle 0)
"${idle[@]}" true 2>/dev/null || idle=(nice -n 19)

# stage NAME COMMAND...: runs the command into the stage's log, its exit code
# into NAME.rc, and says when it started and ended.
stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== [${start}s] $name: started" >&3
  "$@" >"$stages/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$stages/$name.rc.tmp" && mv "$stages/$name.rc.tmp" "$stages/$name.rc"
  echo "== [${SECONDS}s] $name: ended with $rc after $((SECONDS - start)) s" >&3
  return "$rc"
}
build_preset() {
  cmake --preset "$1" && cmake --build --preset "$1" -j "$jobs"
}
presets_queue() {
  set -x
  local p
  for p in "$preset" $([ "$windows" = 1 ] && echo windows) $([ "$sanitizers" = 1 ] && echo tsan asan); do
    stage "build-$p" build_preset "$p" || return 1
  done
}
releases_queue() {
  set -x
  stage build-releases /usr/bin/python3 tests/e2e/test_upgrade_support.py || return 1
  # The Windows build's vendored libraries, ahead of its configure.
  if [ "$windows" = 1 ]; then
    stage build-third-party-windows scripts/build-third-party.sh windows-x86_64
  fi
}

# The background queues are their own process groups: they are stopped with
# everything they started when this script ends early.
queues=()
stop_queues() {
  local q
  for q in "${queues[@]}"; do kill -- "-$q" 2>/dev/null || true; done
}
trap stop_queues EXIT
export -f stage build_preset presets_queue releases_queue
export jobs preset windows sanitizers stages t0
set -m
"${idle[@]}" bash -c 'SECONDS=$(($(date +%s) - t0)); presets_queue' 3>&2 2>"$stages/presets-queue.trace" &
queues+=($!)
"${idle[@]}" bash -c 'SECONDS=$(($(date +%s) - t0)); releases_queue' 3>&2 2>"$stages/releases-queue.trace" &
queues+=($!)
set +m

# await NAME: waits for the stage to end; a failed one shows its log's end.
await() {
  { set +x; } 2>/dev/null
  while [ ! -e "$stages/$1.rc" ]; do sleep 1; done
  local rc
  rc=$(cat "$stages/$1.rc")
  if [ "$rc" != 0 ]; then
    echo "$1 failed (exit $rc); the end of $stages/$1.log:" >&2
    tail -n 80 "$stages/$1.log" >&2
    exit 1
  fi
  set -x
}

# The test groups in the order their builds end.
await "build-$preset"
ctest --preset "$preset" -j "$jobs"

# The scenarios run side by side, a file per worker; among them the container image builds with
# podman and buildah (tests/e2e/test_container_image.py, from the releases built above).
workers=$(( jobs < 6 ? jobs : 6 ))
await build-releases
PELORIN_CLIENT_BINARY="$PWD/build/$preset/pelorin-runner-client" \
  /usr/bin/python3 -m pytest tests/e2e -q -p no:cacheprovider -n "$workers" --dist loadfile

# The Windows cross-build (mingw-w64) and its unit tests under wine; the
# vendored libraries are built once per version into ~/.cache.
if [ "$windows" = 1 ]; then
  await build-windows
  ctest --preset windows -j "$jobs"
  # The Windows runner under wine against the development peers.
  PELORIN_REQUIRE_WINDOWS_SMOKE=1 /usr/bin/python3 -m pytest tests/e2e_windows -q -p no:cacheprovider -rs
fi

if [ "$sanitizers" = 1 ]; then
  for san in tsan asan; do
    await "build-$san"
    ctest --preset "$san" -j "$jobs"
  done
fi
wait
