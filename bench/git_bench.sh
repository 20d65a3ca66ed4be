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
# Usage: bench/git_bench.sh [--tool PATH] [--reference PATH] [--rounds N] [work directory]
#   --tool       a built git_view_bench (default: built here with the release preset,
#                in build/bench)
#   --reference  an older build's git_view_bench: its in-process figures are taken in
#                the same run, its rounds alternated with the tool's
#   --rounds     how many times each in-process comparison runs per build (default 2)
# Pin it to cores of its own, e.g. `taskset -c 13,14 bench/git_bench.sh ...`: the
# affinity passes to every program it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
tool="" reference="" rounds=2
while [ $# -gt 0 ]; do
  case "$1" in
    --tool) tool="$(realpath "$2")"; shift 2 ;;
    --reference) reference="$(realpath "$2")"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
work="$(realpath -m "${1:-build/bench-git}")"

if [ -z "$tool" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target git_view_bench >/dev/null
  # The release preset builds in build/bench, apart from scripts/release.sh's build/release.
  tool="$PWD/build/bench/bench/git_view_bench"
fi

mkdir -p "$work"
[ -d "$work/status" ] || /usr/bin/python3 bench/git_make_repo.py status "$work/status"
[ -d "$work/diff62" ] || /usr/bin/python3 bench/git_make_repo.py diff "$work/diff62"
# Settle both indexes so that every run below sees the same stat data. An
# index written in the same second as a file leaves that file "racily clean":
# git then hashes it again on every status and diff (the views never write the
# index back), about 90 ms per run for the 62 MB file, on the view's side twice.
sleep 1
for repo in "$work/status" "$work/diff62"; do
  git -C "$repo" -c core.fsmonitor= update-index -q --really-refresh >/dev/null || true
done

# The environment and fixed options every view passes to git.
envs=(env -i LC_ALL=C GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0
      GIT_NO_LAZY_FETCH=1 GIT_ALLOW_PROTOCOL= "HOME=$HOME")
fixed="--no-pager --no-optional-locks --no-replace-objects -c core.fsmonitor= \
-c core.hooksPath=/dev/null -c core.quotePath=false -c submodule.recurse=false \
-c filter.lfs.clean= -c filter.lfs.process= -c filter.lfs.smudge= -c filter.lfs.required=false"
git_bin="$(command -v git)"

status_args=(status --porcelain=v2 -z --branch --find-renames --ignore-submodules=all
             --untracked-files=all -- . ':(exclude,icase,glob)**/.pelorin'
             ':(exclude,icase,glob)**/.quandrel')
diff_args=(-c core.bigFileThreshold=4294967295 -c diff.autoRefreshIndex=false diff --relative
           --no-color --no-ext-diff --no-textconv --ignore-submodules=all --find-renames
           --unified=3 HEAD -- ':(literal)big.txt')
status_ref="${envs[*]} $git_bin -C $work/status $fixed status --porcelain=v2 -z --branch \
--find-renames --ignore-submodules=all --untracked-files=all -- . \
':(exclude,icase,glob)**/.pelorin' ':(exclude,icase,glob)**/.quandrel' >/dev/null"
diff_ref="${envs[*]} $git_bin -C $work/diff62 $fixed -c core.bigFileThreshold=4294967295 \
-c diff.autoRefreshIndex=false diff --relative --no-color --no-ext-diff --no-textconv \
--ignore-submodules=all --find-renames --unified=3 HEAD -- ':(literal)big.txt' >/dev/null"

echo "== git --version: $(git --version)"
# The figures move with the machine's load: it is shown at the start and the end.
echo "== load at the start:$(uptime | sed 's/.*load average/ load average/')"
echo "== in one process, view against git alternating, pairs' ratios"
builds=("$tool")
[ -n "$reference" ] && builds+=("$reference")
: >"$work/compare.log"
for ((r = 1; r <= rounds; r++)); do
  # Builds take turns, starting with the other one each round.
  order=("${builds[@]}")
  if [ $((r % 2)) -eq 0 ] && [ ${#builds[@]} -eq 2 ]; then order=("${builds[1]}" "${builds[0]}"); fi
  for b in "${order[@]}"; do
    name=new; [ "$b" = "$reference" ] && name=reference
    echo "-- round $r, $name ($b)" | tee -a "$work/compare.log"
    "$b" compare "$work/status" 20 status -- "${status_args[@]}" | tee -a "$work/compare.log"
    "$b" compare "$work/diff62" 10 diff /big.txt all -- "${diff_args[@]}" | tee -a "$work/compare.log"
  done
done

echo "== whole processes"
echo "== status answer: $("$tool" status "$work/status")"
hyperfine --warmup 3 --runs 20 --export-json "$work/status.json" \
  -n git_status_answer "$tool status $work/status" \
  -n 'git status (reference)' "$status_ref"

echo "== diff paging: $("$tool" diff "$work/diff62" /big.txt all)"
hyperfine --warmup 1 --runs 8 --export-json "$work/diff.json" \
  -n diff_pages "$tool diff $work/diff62 /big.txt all" \
  -n 'git diff (reference)' "$diff_ref"

echo "== peak memory (/usr/bin/time -v; the view's figure includes its git child)"
/usr/bin/time -v "$tool" diff "$work/diff62" /big.txt all 2>&1 | grep -E "peak_rss|Maximum resident|Elapsed"
/usr/bin/time -v sh -c "$diff_ref" 2>&1 | grep -E "Maximum resident|Elapsed"

echo "== load at the end:$(uptime | sed 's/.*load average/ load average/')"
/usr/bin/python3 - "$work" <<'PY'
import json, re, statistics, sys
w = sys.argv[1]
# Every pair of every round, pooled per view and build.
pools, build = {}, None
for line in open(f"{w}/compare.log"):
    m = re.match(r"-- round \d+, (\w+)", line)
    if m:
        build = m.group(1)
        continue
    m = re.match(r"(\w+): view .*ratio per pair: ([0-9. ]+), median", line)
    if m:
        pools.setdefault((m.group(1), build), []).extend(float(x) for x in m.group(2).split())
for (view, build), ratios in sorted(pools.items()):
    q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
    print(f"{view} in process, {build}: median of {len(ratios)} pairs {statistics.median(ratios):.3f} "
          f"(quartiles {q[0]:.3f}-{q[2]:.3f}; target {1.05 if view == 'status' else 1.1})")
for name, target in (("status", 1.05), ("diff", 1.1)):
    r = json.load(open(f"{w}/{name}.json"))["results"]
    ours, ref = r[0]["median"], r[1]["median"]
    print(f"{name} (whole processes): {ours*1000:.1f} ms vs {ref*1000:.1f} ms reference (medians), "
          f"ratio {ours/ref:.3f} (target {target} in process)")
PY
