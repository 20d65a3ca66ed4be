#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   fuzz/run.sh [seconds per target, default 180] [target...]
# Findings (crash-*, leak-*, timeout-*) land in build/fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-180}"
shift || true

# clang 19 is the first Debian clang whose C++23 mode takes libstdc++'s <expected>.
CXX_FUZZ="${CXX_FUZZ:-clang++-19}"
if ! command -v "$CXX_FUZZ" >/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev >/dev/null
fi

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="${CC_FUZZ:-clang-19}" -DCMAKE_CXX_COMPILER="$CXX_FUZZ" \
  -DPELORIN_BUILD_FUZZ=ON -DPELORIN_BUILD_TESTS=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$build" --target "${targets[@]}"

# Seeds: small archives and versions files that reach the interesting paths.
seeds="$build/seeds"
mkdir -p "$seeds/skillzip_fuzz" "$seeds/skill_versions_fuzz"
/usr/bin/python3 - "$seeds" <<'PY'
import io, sys, zipfile
out = sys.argv[1]
def z(name, members, method=zipfile.ZIP_DEFLATED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as f:
        for n, data, attr in members:
            info = zipfile.ZipInfo(n)
            info.compress_type = method
            if attr is not None:
                info.create_system = 3
                info.external_attr = attr << 16
            f.writestr(info, data)
    open(f"{out}/skillzip_fuzz/{name}", "wb").write(b.getvalue())
z("plain", [("SKILL.md", b"# skill", None), ("docs/a.md", b"a" * 200, None)])
z("stored", [("SKILL.md", b"x", None)], zipfile.ZIP_STORED)
z("junk", [("__MACOSX/._a", b"", None), ("a/.DS_Store", b"", None), ("dir\\f.txt", b"f", None)])
z("link", [("l", b"/etc/passwd", 0o120777)])
z("escape", [("../x", b"x", None), ("a//b", b"y", None)])
z("bomb", [("zeros", b"\0" * (2 << 20), None), ("zeros2", b"\0" * (2 << 20), None)])
b = io.BytesIO()
with zipfile.ZipFile(b, "w") as f:
    f.writestr("SKILL.md", b"x")
# Same length as the ASCII name, so offsets stay right; no UTF-8 flag.
raw = b.getvalue().replace(b"SKILL.md", "技能.txt".encode("gbk"))
open(f"{out}/skillzip_fuzz/gbk", "wb").write(raw)
for i, t in enumerate([b'{"schema":1,"skills":{"alpha":3,"pelorin-team":0}}', b'{"skills":{"a":null,"b":-1}}',
                       b'{"skills":{"a":1.5}}', b'{"schema":"x","skills":{}}']):
    open(f"{out}/skill_versions_fuzz/seed{i}", "wb").write(t)
import os
os.makedirs(f"{out}/session_stream_json_fuzz", exist_ok=True)
for i, t in enumerate([b'{"type":"tool_result","tool_use_id":"t1","content":"a\\u00e9\\ud83d\\ude00","n":[1,-2,3.5e-7]}\n',
                       b'{"type":"status","request_id":"status_1"}\r\n{"type":"result","usage":{}}\n',
                       b'  {"a":{"b":[[],{},null,true,false]}} \n{"x":"\xff\xfe"}\nbanner\n',
                       b'{"type":"assistant","message":{"content":[{"type":"text","text":" a\\u0062"},'
                       b'{"t\\u0079pe":"text","text":"c ","text":"d "},7]},"content":"x"}\n']):
    open(f"{out}/session_stream_json_fuzz/seed{i}", "wb").write(t)
os.makedirs(f"{out}/session_redact_fuzz", exist_ok=True)
for i, t in enumerate([b"Authorization: Bearer abc.DEF-123 and sk-0123456789 PA_abcdefgh", b"api_Key",
                       "s\u212a-abcdefgh1 B\u0065arer x".encode(),
                       b"xpa_pa_abcdefgh sk-sk-1234567 pr_1234567 pR_12345678.-_ bearer\tsk-abcdefgh9",
                       b"bearer bearer pa_12345678 Bearerpa_abcdefghij sk-abcdefg-",
                       "密钥：pa_abcdefgh。Bearer\u3000abc bearer tok.en 令牌sk-中12345678 \u017fk-abcdefgh1".encode()
                       + b" \xc5 \xe2\x84 pr_abcdefgh\xff password=hunter2"]):
    open(f"{out}/session_redact_fuzz/seed{i}", "wb").write(t)
for t, seeds in {
    "git_porcelain_fuzz": [
        b"# branch.oid 1a2b3c4d\0# branch.head main\0# branch.ab +1 -2\0"
        b"1 .M N... 100644 100644 100644 a b dir/f.txt\0"
        b"2 R. N... 100644 100644 100644 a b R100 new\0old\0"
        b"u UU N... 100644 100644 100644 100644 a b c w\0? untracked\0! ignored\0",
        b"# branch.oid (initial)\0# branch.head (detached)\0? a\0? b",
    ],
    "git_difftree_fuzz": [
        b":100644 100644 aaa bbb M\0a.txt\0:100644 100644 c d R090\0old\0new\0"
        b"3\t1\ta.txt\0-\t-\t\0old\0new\0",
    ],
    "git_diff_paging_fuzz": [b"\x00\x05a\nb\n", b"\x01\x01x", b"\x81\x00line\n+\xe4\xb8\xad\n"],
    "control_json_body_fuzz": [
        b'[{"delivery_id":-0,"message":{"text":"-0 \\"-0\\\\","meta":{"size":1e400}}},{"n":[-1E+999,1.50]}]',
        b'{"fence":7} trailing', b"1e400.5", b"-0e", b"0737",
    ],
}.items():
    os.makedirs(f"{out}/{t}", exist_ok=True)
    for i, data in enumerate(seeds):
        open(f"{out}/{t}/seed{i}", "wb").write(data)
PY

for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings" "$seeds/$t"
  dict=()
  if [ -f "fuzz/$t.dict" ]; then dict=(-dict="fuzz/$t.dict"); fi
  echo "== $t for ${seconds}s"
  "$build/fuzz/$t" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$seeds/$t" 2>&1 | tail -n 15
done
