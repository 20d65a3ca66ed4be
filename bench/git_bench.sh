#!/usr/bin/env bash
# Figures of the Git views against git itself, measured in the same run:
#   - a "git_status" answer on 100,000 files with 10,000 changes against the
#     same `git status` command run directly;
#   - paging a 62 MB diff (capture plus every page by cursor) against the
#     same `git diff` run directly, with the peak resident memory of both.
# Each is measured twice: inside one long-running process (as the runner
# answers), alternating view and git command so that both see the same load;
# and as whole processes with hyperfine, where the reference writes straight
# to /dev/null and the view's figure includes the start of its own process.
# Usage: bench/git_bench.sh [work directory, default build/bench-git]
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(realpath -m "${1:-build/bench-git}")"

cmake --preset release >/dev/null
cmake --build --preset release --target git_view_bench >/dev/null
# The release preset builds in build/bench, apart from scripts/release.sh's build/release.
tool="$PWD/build/bench/bench/git_view_bench"

mkdir -p "$work"
[ -d "$work/status" ] || /usr/bin/python3 bench/git_make_repo.py status "$work/status"
[ -d "$work/diff62" ] || /usr/bin/python3 bench/git_make_repo.py diff "$work/diff62"
# Settle the index once so that every run below sees the same stat data.
sleep 1
git -C "$work/status" -c core.fsmonitor= update-index -q --really-refresh >/dev/null || true

# The environment and fixed options every view passes to git.
envs=(env -i LC_ALL=C GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0
      GIT_NO_LAZY_FETCH=1 GIT_ALLOW_PROTOCOL= "HOME=$HOME")
fixed="--no-pager --no-optional-locks --no-replace-objects -c core.fsmonitor= \
-c core.hooksPath=/dev/null -c core.quotePath=false -c submodule.recurse=false \
-c filter.lfs.clean= -c filter.lfs.process= -c filter.lfs.smudge= -c filter.lfs.required=false"
git_bin="$(command -v git)"

status_ref="${envs[*]} $git_bin -C $work/status $fixed status --porcelain=v2 -z --branch \
--find-renames --ignore-submodules=all --untracked-files=all -- . \
':(exclude,icase,glob)**/.pelorin' ':(exclude,icase,glob)**/.quandrel' >/dev/null"
diff_ref="${envs[*]} $git_bin -C $work/diff62 $fixed -c core.bigFileThreshold=4294967295 \
-c diff.autoRefreshIndex=false diff --relative --no-color --no-ext-diff --no-textconv \
--ignore-submodules=all --find-renames --unified=3 HEAD -- ':(literal)big.txt' >/dev/null"

echo "== git --version: $(git --version)"
echo "== in one process, alternating"
"$tool" compare "$work/status" 20 status -- status --porcelain=v2 -z --branch --find-renames \
  --ignore-submodules=all --untracked-files=all -- . ':(exclude,icase,glob)**/.pelorin' \
  ':(exclude,icase,glob)**/.quandrel'
"$tool" compare "$work/diff62" 5 diff /big.txt all -- -c core.bigFileThreshold=4294967295 \
  -c diff.autoRefreshIndex=false diff --relative --no-color --no-ext-diff --no-textconv \
  --ignore-submodules=all --find-renames --unified=3 HEAD -- ':(literal)big.txt'
echo "== whole processes"
echo "== status answer: $("$tool" status "$work/status")"
hyperfine --warmup 3 --runs 20 --export-json "$work/status.json" \
  -n git_status_answer "$tool status $work/status" \
  -n 'git status (reference)' "$status_ref"

echo "== diff paging: $("$tool" diff "$work/diff62" /big.txt all)"
hyperfine --warmup 1 --runs 5 --export-json "$work/diff.json" \
  -n diff_pages "$tool diff $work/diff62 /big.txt all" \
  -n 'git diff (reference)' "$diff_ref"

echo "== peak memory (/usr/bin/time -v; the view's figure includes its git child)"
/usr/bin/time -v "$tool" diff "$work/diff62" /big.txt all 2>&1 | grep -E "peak_rss|Maximum resident|Elapsed"
/usr/bin/time -v sh -c "$diff_ref" 2>&1 | grep -E "Maximum resident|Elapsed"

/usr/bin/python3 - "$work" <<'PY'
import json, sys
w = sys.argv[1]
for name, target in (("status", 1.05), ("diff", 1.1)):
    r = json.load(open(f"{w}/{name}.json"))["results"]
    ours, ref = r[0]["mean"], r[1]["mean"]
    print(f"{name}: {ours*1000:.1f} ms vs {ref*1000:.1f} ms reference, ratio {ours/ref:.3f} (target {target})")
PY
