#!/usr/bin/env bash
# Runs a test program under wine: wine-run.sh <wine> <program> [args...].
# On a loaded machine wine now and then fails to start a program at all: it
# ends at once with an error and the program prints nothing (not even gtest's
# first line). That is not the program's outcome, so such a start is tried
# once more, and said so on stderr. A program that printed anything keeps its
# result, whatever it is.
set -u
wine=$1
shift
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
for attempt in 1 2; do
  "$wine" "$@" > "$dir/out" 2> "$dir/err"
  rc=$?
  if [ "$rc" = 0 ] || [ -s "$dir/out" ] || [ "$attempt" = 2 ]; then
    break
  fi
  echo "wine-run: wine did not start $1 (exit $rc, no output); starting it once more" >&2
  cat "$dir/err" >&2
done
cat "$dir/out"
cat "$dir/err" >&2
exit "$rc"
