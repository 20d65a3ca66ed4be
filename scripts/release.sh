#!/usr/bin/env bash
# Builds one release: scripts/release.sh VERSION OUTDIR
#
# Writes into OUTDIR:
#   pelorin-runner-client-VERSION-linux-x86_64        the self-contained executable (the upgrade package)
#   pelorin-runner-client_VERSION_amd64.deb           the Debian package (executable, systemd unit, sample settings)
#   pelorin-runner-client-VERSION-windows-x86_64.exe  when this checkout builds the Windows executable
#   manifest.json                                     the upgrade manifest naming the packages
#
# Settings (environment):
#   PELORIN_RELEASE_MANIFEST_URL  the built-in upgrade manifest URL stamped into the executables
#                                 (default: the build's placeholder, which resolves nowhere)
#   PELORIN_RELEASE_BASE_URL      where OUTDIR's files will be served; the manifest then names them by
#                                 absolute URLs (default: names relative to the manifest's own URL)
#   PELORIN_RELEASE_BUILD_DIR     build folder, reused from one version to the next (default build/release)
#   PELORIN_RELEASE_CMAKE_ARGS    further CMake settings (the tests add -DPELORIN_UPGRADE_TEST_HOOKS=ON)
#   PELORIN_RELEASE_WINDOWS       auto (default), 1 (required) or 0 (skip) for the Windows executable
#   PELORIN_RELEASE_JOBS          parallel build jobs (default 3)
#   PELORIN_RELEASE_SELF_CONTAINED  1 (default); 0 links Debian's shared libraries, for test builds
#                                 with sanitizers only (such a package runs only where they are installed)
# A new version in the same build folder recompiles one small file and relinks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: scripts/release.sh VERSION OUTDIR   (VERSION: X.Y.Z)" >&2; exit 2; }
[ $# -eq 2 ] || usage
version=$1
out=$2
# The start-time upgrade accepts plain X.Y.Z releases only.
if ! [[ $version =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]]; then
  echo "release: version '$version' is not X.Y.Z" >&2
  usage
fi
mkdir -p "$out" "$(dirname "${PELORIN_RELEASE_BUILD_DIR:-$root/build/release}")"
out=$(cd "$out" && pwd)
build=${PELORIN_RELEASE_BUILD_DIR:-$root/build/release}
jobs=${PELORIN_RELEASE_JOBS:-3}
manifest_url=${PELORIN_RELEASE_MANIFEST_URL:-https://releases.pelorin.invalid/pelorin-runner-client-latest.json}
base_url=${PELORIN_RELEASE_BASE_URL:-}
windows=${PELORIN_RELEASE_WINDOWS:-auto}
self_contained=${PELORIN_RELEASE_SELF_CONTAINED:-1}
read -r -a extra <<<"${PELORIN_RELEASE_CMAKE_ARGS:-}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1

step() { echo "== release $version: $*" >&2; }
sha256() { sha256sum "$1" | cut -d' ' -f1; }

# Every setting is given each time: the build folder's cache must not carry
# one release's settings into the next.
common=(-G Ninja -S "$root" -DCMAKE_BUILD_TYPE=Release -DPELORIN_BUILD_TESTS=OFF
        -DPELORIN_UPGRADE_TEST_HOOKS=OFF -DPELORIN_VERSION="$version"
        -DPELORIN_UPGRADE_MANIFEST_URL="$manifest_url")

step "building the Linux executable in $build"
linux=(-DPELORIN_THIRD_PARTY=linux-x86_64-static -DPELORIN_SELF_CONTAINED=ON)
[ "$self_contained" = 0 ] && linux=(-DPELORIN_THIRD_PARTY= -DPELORIN_SELF_CONTAINED=OFF)
cmake "${common[@]}" -B "$build" "${linux[@]}" -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld "${extra[@]}" \
  >"$build.configure.log" 2>&1 \
  || { tail -30 "$build.configure.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs" --target pelorin-runner-client >"$build.build.log" 2>&1 \
  || { tail -30 "$build.build.log" >&2; exit 1; }

linux_name=pelorin-runner-client-$version-linux-x86_64
strip --strip-all -o "$out/$linux_name" "$build/pelorin-runner-client"
chmod 0755 "$out/$linux_name"
# Self-contained means: nothing but glibc's own libraries.
if [ "$self_contained" != 0 ] && ldd "$out/$linux_name" | grep -vE '^\s*(linux-vdso\.so|/lib64/ld-linux|lib(c|m|pthread|dl|rt)\.so)' | grep -q .; then
  echo "release: the executable needs libraries beyond glibc:" >&2
  ldd "$out/$linux_name" >&2
  exit 1
fi
"$out/$linux_name" -h 2>&1 | grep -q -- '-api-url' || { echo "release: the executable does not start" >&2; exit 1; }

step "building the Debian package"
deb_name=pelorin-runner-client_${version}_amd64.deb
"$root/packaging/deb/build-deb.sh" "$version" "$out/$linux_name" "$out/$deb_name"

windows_name=""
toolchain=$root/cmake/toolchains/mingw-w64-x86_64.cmake
if [ "$windows" != 0 ] && [ -f "$toolchain" ] && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  step "configuring the Windows build in $build-windows"
  cmake "${common[@]}" -B "$build-windows" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DPELORIN_THIRD_PARTY=windows-x86_64 "${extra[@]}" >"$build-windows.configure.log" 2>&1 \
    || { tail -30 "$build-windows.configure.log" >&2; exit 1; }
  # The Windows build defines the executable once every subsystem is ported.
  if cmake --build "$build-windows" --target help 2>/dev/null | grep -q '^pelorin-runner-client'; then
    step "building the Windows executable"
    cmake --build "$build-windows" -j "$jobs" --target pelorin-runner-client >"$build-windows.build.log" 2>&1 \
      || { tail -30 "$build-windows.build.log" >&2; exit 1; }
    windows_name=pelorin-runner-client-$version-windows-x86_64.exe
    x86_64-w64-mingw32-strip --strip-all -o "$out/$windows_name" "$build-windows/pelorin-runner-client.exe"
  elif [ "$windows" = 1 ]; then
    echo "release: this checkout does not build the Windows executable yet" >&2
    exit 1
  else
    step "this checkout does not build the Windows executable yet; the manifest names the Linux package only"
  fi
elif [ "$windows" = 1 ]; then
  echo "release: the Windows build needs mingw-w64 (x86_64-w64-mingw32-g++-posix)" >&2
  exit 1
fi

step "writing $out/manifest.json"
assets=(linux-x86_64 "$linux_name")
[ -n "$windows_name" ] && assets+=(windows-x86_64 "$windows_name")
/usr/bin/python3 - "$out" "$version" "$base_url" "${assets[@]}" <<'EOF'
import hashlib, json, os, sys

out, version, base_url, pairs = sys.argv[1], sys.argv[2], sys.argv[3].rstrip("/"), sys.argv[4:]
assets = {}
for key, name in zip(pairs[::2], pairs[1::2]):
    path = os.path.join(out, name)
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    assets[key] = {"file": name, "url": f"{base_url}/{name}" if base_url else name,
                   "size": os.path.getsize(path), "sha256": h.hexdigest()}
tmp = os.path.join(out, ".manifest.json.tmp")
with open(tmp, "w") as f:
    json.dump({"version": version, "assets": assets}, f, indent=2, sort_keys=True)
os.replace(tmp, os.path.join(out, "manifest.json"))
EOF

ls -l "$out" >&2
echo "$out/manifest.json"
