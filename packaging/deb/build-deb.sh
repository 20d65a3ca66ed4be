#!/usr/bin/env bash
# Builds the Debian package of one release from its executable:
#   packaging/deb/build-deb.sh VERSION EXECUTABLE OUTFILE.deb
# Contents: /usr/bin/pelorin-runner-client, the systemd template unit
# pelorin-runner@.service, /etc/pelorin-runner/ for the instances' settings,
# and under /usr/share/doc/pelorin-runner-client the README, the commented
# sample settings and the licences.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -eq 3 ] || { echo "usage: build-deb.sh VERSION EXECUTABLE OUTFILE.deb" >&2; exit 2; }
version=$1 exe=$2 outfile=$3

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"
doc=$stage/usr/share/doc/pelorin-runner-client
install -d -m 0755 "$stage/DEBIAN" "$stage/usr/bin" "$stage/lib/systemd/system" "$doc" \
  "$stage/etc/pelorin-runner"
install -m 0755 "$exe" "$stage/usr/bin/pelorin-runner-client"
install -m 0644 "$root/packaging/systemd/pelorin-runner@.service" "$stage/lib/systemd/system/"
install -m 0644 "$root/packaging/pelorin-runner.env.example" "$doc/"
install -m 0644 "$root/README.md" "$doc/"
{
  echo "pelorin-runner-client $version"
  echo
  echo "The executable links these libraries statically; their licences follow."
  for lic in "$root"/third_party/*/{COPYING,LICENSE,LICENSE.md}; do
    [ -f "$lic" ] || continue
    echo
    echo "=== ${lic#"$root"/} ==="
    cat "$lic"
  done
} >"$doc/copyright"
chmod 0644 "$doc/copyright"

installed_kb=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<CONTROL
Package: pelorin-runner-client
Version: $version
Architecture: amd64
Maintainer: Pelorin runner maintainers <runner@pelorin.invalid>
Section: net
Priority: optional
Installed-Size: $installed_kb
Depends: libc6 (>= 2.36), adduser, ca-certificates
Description: Pelorin runner client
 Binds one AI agent of a Pelorin team to one working directory: registers
 with the control plane, runs the agent CLI and forwards its turns. One
 systemd instance per agent: pelorin-runner@NAME.service with its settings
 in /etc/pelorin-runner/NAME.env.
CONTROL
install -m 0755 "$here/postinst" "$here/prerm" "$here/postrm" "$stage/DEBIAN/"

mkdir -p "$(dirname "$outfile")"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$outfile" >/dev/null
