#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests, the
# Windows build with its unit tests under wine, the end-to-end scenarios
# against the development peers, and the unit tests once more under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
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

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"

# The Windows cross-build (mingw-w64) and its unit tests under wine; the
# vendored libraries are built once per version into ~/.cache.
if [ "${PELORIN_SKIP_WINDOWS:-0}" != 1 ]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
  ctest --preset windows -j "$jobs"
  # The Windows runner under wine against the development peers.
  PELORIN_REQUIRE_WINDOWS_SMOKE=1 /usr/bin/python3 -m pytest tests/e2e_windows -q -p no:cacheprovider -rs
fi

if [ "${PELORIN_SKIP_SANITIZERS:-0}" != 1 ]; then
  for san in asan tsan; do
    cmake --preset "$san" >/dev/null
    cmake --build --preset "$san" -j "$jobs"
    ctest --preset "$san" -j "$jobs"
  done
fi

# The scenarios run side by side, a file per worker.
workers=$(( jobs < 6 ? jobs : 6 ))
PELORIN_CLIENT_BINARY="$PWD/build/$preset/pelorin-runner-client" \
  /usr/bin/python3 -m pytest tests/e2e -q -p no:cacheprovider -n "$workers" --dist loadfile
