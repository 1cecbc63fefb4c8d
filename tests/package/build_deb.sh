#!/usr/bin/env bash
# Builds the package the packaging tests share, for the coordinator host
# coord.example.net, into $VEXO_BUILD_DIR/package-test (a Release build:
# minutes), with its debug symbols package beside it. Fails on a lintian error.
# Sourced by the tests when run by hand without VEXO_DEB; run by CTest as the
# fixture that sets them up.
#
# The build directory first holds the configuration of another deployment
# (another coordinator and hub key): the package must carry nothing of it,
# which test_deb.sh checks.
set -euo pipefail
: "${VEXO_BUILD_DIR:?set VEXO_BUILD_DIR to the build directory}"
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=$VEXO_BUILD_DIR/package-test
command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
  { echo "SKIP: dpkg-deb or dpkg-shlibdeps missing (scripts/install-deps --package)"; exit 77; }
rm -rf "$dir"
mkdir -p "$dir"
cmake -S "$src" -B "$dir/build" -DVEXO_BUILD_TESTS=OFF -DVEXO_COORDINATOR_HOST=stale-coordinator.example.org \
  -DVEXO_SERVER_PUBLIC_KEY=GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0= >"$dir/stale.log" 2>&1 ||
  { tail -20 "$dir/stale.log"; echo "FAIL: configuring the stale build directory" >&2; exit 1; }
env -u VEXO_PACKAGE_REVISION VEXO_PACKAGE_BUILD_DIR=$dir/build VEXO_PACKAGE_OUT_DIR=$dir \
  "$src/scripts/package" -DVEXO_COORDINATOR_HOST=coord.example.net >"$dir/package.log" 2>&1 ||
  { tail -40 "$dir/package.log"; echo "FAIL: scripts/package failed (lintian errors fail it too)" >&2; exit 1; }
arch=$(dpkg --print-architecture)
deb=$dir/vexo-client_7.55-headless-1_$arch.deb
for built in "$deb" "$dir/vexo-client-dbgsym_7.55-headless-1_$arch.deb"; do
  grep -qxF "built $built ($(du -k "$built" | cut -f1) KiB)" "$dir/package.log" ||
    { tail -3 "$dir/package.log"; echo "FAIL: $built not reported" >&2; exit 1; }
done
echo "$deb"
