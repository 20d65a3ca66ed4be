#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# and the web console's npm packages (pinned by its package-lock.json).
# Quick when everything is present: apt and npm are only called for what is
# missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git patch
  libcurl4-openssl-dev libssl-dev libboost-dev nlohmann-json3-dev libfmt-dev
  libre2-dev libzip-dev libutf8proc-dev zlib1g-dev libjemalloc-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-pytest python3-pytest-xdist python3-aiohttp python3-websockets python3-cryptography
  jq hyperfine procps openssl
  g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine wine64
  systemd podman buildah yamllint python3-yaml
  # the development control plane's web console and its browser scenarios
  # (a CJK font: the runner's messages are Chinese)
  nodejs chromium chromium-driver python3-selenium firefox-esr fonts-wqy-microhei
)

missing=()
# npm comes with some builds of nodejs; Debian's own nodejs needs its npm package
command -v npm >/dev/null || packages+=(npm)
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The web console's npm packages, exactly as its lock file pins them (npm ci),
# installed again only when the lock file has changed since.
console_packages() {
  local dir stamp
  dir=$(cd "$(dirname "$0")/.." && pwd)/tests/peers/control_plane/web
  stamp=$dir/node_modules/.installed-lock
  if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then
    return 0
  fi
  echo "installing the web console's npm packages (npm ci in $dir)" >&2
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >&2)
  cp "$dir/package-lock.json" "$stamp"
}

if [ ${#missing[@]} -eq 0 ]; then
  console_packages
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: these Debian packages are missing, and installing them needs root." >&2
    echo "Ask an administrator, or run as root:" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    echo "then run this script again." >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
console_packages
