#!/usr/bin/env bash
# The package of a TLS build (-DVEXO_COORDINATOR_TLS=ON): it checks the
# coordinator's certificate against the system's CAs, so it depends on
# ca-certificates besides OpenSSL's library, which its client is linked with.
# A Release build of its own into $VEXO_BUILD_DIR/package-tls (minutes).
set -euo pipefail
: "${VEXO_BUILD_DIR:?set VEXO_BUILD_DIR to the build directory}"
src=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
  { echo "SKIP: dpkg-deb or dpkg-shlibdeps missing (scripts/install-deps --package)"; exit 77; }
dir=$VEXO_BUILD_DIR/package-tls
rm -rf "$dir"
mkdir -p "$dir"
env -u VEXO_PACKAGE_REVISION VEXO_PACKAGE_BUILD_DIR=$dir/build VEXO_PACKAGE_OUT_DIR=$dir \
  "$src/scripts/package" -DVEXO_COORDINATOR_HOST=coord.example.net -DVEXO_COORDINATOR_TLS=ON >"$dir/package.log" 2>&1 ||
  { tail -40 "$dir/package.log"; fail "scripts/package failed (lintian errors fail it too)"; }
deb=$dir/vexo-client_7.55-headless-1_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no package at $deb"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in ca-certificates libssl3 wireguard-tools iproute2; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
dpkg-deb -x "$deb" "$dir/x"
readelf -d "$dir/x/usr/bin/vexo-client" | grep -q 'NEEDED.*libssl' || fail "the client is not linked with OpenSSL"
rm -rf "$dir/build" "$dir/x"
echo PASS
