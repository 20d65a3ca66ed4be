#!/usr/bin/env bash
# Builds the vendored libraries of third_party/ for one platform into the
# cache outside the checkout (once per version; quick when current):
#   scripts/build-third-party.sh windows-x86_64|linux-x86_64-static
# Cache: $PELORIN_THIRD_PARTY_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/pelorin-third-party.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
platform="${1:?usage: $0 windows-x86_64|linux-x86_64-static}"
root="${PELORIN_THIRD_PARTY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelorin-third-party}"
exec cmake -DPLATFORM="$platform" -DROOT="$root" -DJOBS="${PELORIN_THIRD_PARTY_JOBS:-3}" \
  -P "$here/cmake/third_party/build.cmake"
