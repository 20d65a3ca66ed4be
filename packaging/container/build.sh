#!/usr/bin/env bash
# Builds the minimal runner image pelorin-runner:TAG (packaging/container/Containerfile):
#   packaging/container/build.sh TAG
#
# TAG is a release version X.Y.Z. The image holds the self-contained release executable of that
# version: the one named by PELORIN_CONTAINER_EXECUTABLE when set, else the one built earlier into
# build/container/TAG, else scripts/release.sh builds it there now (a few minutes the first time).
#
# Settings (environment):
#   PELORIN_CONTAINER_EXECUTABLE  a self-contained Linux executable to put into the image as it is
#   PELORIN_CONTAINER_TOOL        podman (default when installed) or buildah
#   PELORIN_CONTAINER_RELEASE_DIR where the release is built (default build/container/TAG)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/packaging/container

[ $# -eq 1 ] || { echo "usage: packaging/container/build.sh TAG   (TAG: X.Y.Z)" >&2; exit 2; }
tag=$1
if ! [[ $tag =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]]; then
  echo "container: tag '$tag' is not a release version X.Y.Z" >&2
  exit 2
fi

exe=${PELORIN_CONTAINER_EXECUTABLE:-}
if [ -z "$exe" ]; then
  release=${PELORIN_CONTAINER_RELEASE_DIR:-$root/build/container/$tag}
  exe=$release/pelorin-runner-client-$tag-linux-x86_64
  if [ ! -x "$exe" ]; then
    echo "== container $tag: building the release executable into $release" >&2
    PELORIN_RELEASE_WINDOWS=0 "$root/scripts/release.sh" "$tag" "$release"
  fi
fi
[ -x "$exe" ] || { echo "container: no executable at $exe" >&2; exit 1; }
# The image has no C library of its own: the file must need nothing but glibc (which the agent
# image it is copied into provides).
if ldd "$exe" | grep -vE '^\s*(linux-vdso\.so|/lib64/ld-linux|lib(c|m|pthread|dl|rt)\.so)' | grep -q .; then
  echo "container: $exe needs libraries beyond glibc; build it with scripts/release.sh" >&2
  exit 1
fi

tool=${PELORIN_CONTAINER_TOOL:-}
if [ -z "$tool" ]; then
  if command -v podman >/dev/null; then tool=podman; else tool=buildah; fi
fi
case $tool in
  podman) build=(podman build) ;;
  buildah) build=(buildah bud) ;;
  *) echo "container: PELORIN_CONTAINER_TOOL must be podman or buildah, not '$tool'" >&2; exit 2 ;;
esac

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
install -m 0755 "$exe" "$context/pelorin-runner-client"
"${build[@]}" --quiet --build-arg "VERSION=$tag" -t "pelorin-runner:$tag" -f "$here/Containerfile" "$context"
echo "pelorin-runner:$tag"
