#!/usr/bin/env bash
# Builds the package the packaging tests share, for the coordinator host
# coord.example.net, into $VEXO_BUILD_DIR/package-test (a Release build:
# minutes). Fails on a lintian error. Sourced by the tests when run by hand
# without VEXO_DEB; run by CTest as the fixture that sets them up.
set -euo pipefail
: "${VEXO_BUILD_DIR:?set VEXO_BUILD_DIR to the build directory}"
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=$VEXO_BUILD_DIR/package-test
command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
  { echo "SKIP: dpkg-deb or dpkg-shlibdeps missing (scripts/install-deps --package)"; exit 77; }
rm -rf "$dir"
mkdir -p "$dir"
VEXO_PACKAGE_BUILD_DIR=$dir/build VEXO_PACKAGE_OUT_DIR=$dir \
  "$src/scripts/package" -DVEXO_COORDINATOR_HOST=coord.example.net >"$dir/package.log" 2>&1 ||
  { tail -40 "$dir/package.log"; echo "FAIL: scripts/package failed (lintian errors fail it too)" >&2; exit 1; }
deb=$dir/vexo-client_7.55-headless_$(dpkg --print-architecture).deb
grep -qxF "built $deb ($(du -k "$deb" | cut -f1) KiB)" "$dir/package.log" ||
  { tail -3 "$dir/package.log"; echo "FAIL: no package reported" >&2; exit 1; }
echo "$deb"
