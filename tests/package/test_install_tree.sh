#!/usr/bin/env bash
# What `cmake --install --strip` lays out, for a prefix in a temporary
# directory: the two programs (stripped), the systemd unit pointing at them,
# the sysusers.d file for the status file's group, both manual pages and the
# example configuration; the unit passes
# `systemd-analyze verify`. And a deployment build (-DVEXO_BUILD_TESTS=OFF)
# has no test program and no stand-in coordinator to build or install.
set -euo pipefail
: "${VEXO_BUILD_DIR:?set VEXO_BUILD_DIR to the build directory}"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$VEXO_BUILD_DIR" --prefix "$prefix" --strip >"$work/install.log"
unit_dir=lib/systemd/system
[[ $(grep -E '^VEXO_SYSTEMD_UNIT_DIR:' "$VEXO_BUILD_DIR/CMakeCache.txt") == *=lib/systemd/system ]] ||
  fail "this test expects the default VEXO_SYSTEMD_UNIT_DIR"

# Exactly these files, no more.
(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) >"$work/files"
diff -u - "$work/files" <<LIST || fail "install tree differs"
bin/vexo-client
bin/vexoctl
$unit_dir/vexo-client.service
$unit_dir/vexo-client@.service
lib/sysusers.d/vexo-client.conf
share/doc/vexo-client/client.json.example
share/doc/vexo-client/configuration.txt
share/doc/vexo-client/default.example
share/man/man8/vexo-client.8.gz
share/man/man8/vexoctl.8.gz
LIST

for prog in vexo-client vexoctl; do
  [[ -x $prefix/bin/$prog ]] || fail "$prog not executable"
  [[ $(readelf -S "$prefix/bin/$prog") != *.symtab* ]] || fail "$prog not stripped"
done
[[ $("$prefix/bin/vexoctl" --help) == "Usage: vexoctl status [--json]"* ]] || fail "vexoctl --help"

unit=$prefix/$unit_dir/vexo-client.service
grep -qxF "ExecStart=$prefix/bin/vexo-client" "$unit" || fail "unit runs $(grep ExecStart "$unit")"
for line in Type=notify Restart=on-failure "After=network-online.target nss-lookup.target" \
  Wants=network-online.target Conflicts=wg-quick@wg0.service \
  EnvironmentFile=-/etc/default/vexo-client "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW" ConfigurationDirectory=vexo \
  RuntimeDirectory=vexo ReadWritePaths=-/run/wireguard "DeviceAllow=/dev/net/tun rw" "ExecCondition=$prefix/bin/vexoctl check-config" \
  Environment=VEXO_CACHED_START=1 StateDirectory=vexo Environment=VEXO_MTU=1280 Environment=VEXO_APPLY_DNS=1 \
  Environment=VEXO_WATCH=1; do
  grep -qxF -- "$line" "$unit" || fail "unit lacks $line"
done
# The template: one instance per network, refused by its condition when it collides.
tmpl=$prefix/$unit_dir/vexo-client@.service
for line in "ExecCondition=$prefix/bin/vexoctl -n %i check-config" RestartPreventExitStatus=3 \
  ConfigurationDirectory=vexo/%i StateDirectory=vexo/%i RuntimeDirectory=vexo/%i ReadWritePaths=-/run/wireguard \
  EnvironmentFile=-/etc/default/vexo-client EnvironmentFile=-/etc/default/vexo-client@%i \
  "Environment=VEXO_INSTANCE=%i VEXO_CONFIG=/etc/vexo/%i/client.json VEXO_KEY_FILE=/etc/vexo/%i/wg_private.key" \
  Environment=VEXO_WATCH=1; do
  grep -qxF -- "$line" "$tmpl" || fail "template unit lacks $line"
done
! grep -q '^Conflicts=' "$tmpl" || fail "the template conflicts with $(grep '^Conflicts=' "$tmpl")"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify"
  cp "$tmpl" "$work/vexo-client@lab.service"
  systemd-analyze verify --man=no "$work/vexo-client@lab.service" || fail "systemd-analyze verify of an instance"
fi

for page in vexo-client vexoctl; do
  [[ $(zcat "$prefix/share/man/man8/$page.8.gz") == ".TH ${page^^} 8 "* ]] || fail "man page $page"
  if command -v man >/dev/null; then
    man -l "$prefix/share/man/man8/$page.8.gz" >/dev/null 2>"$work/man.err" || fail "man $page"
    [[ ! -s $work/man.err ]] || fail "man $page: $(cat "$work/man.err")"
  fi
done
# The status file's group, as systemd-sysusers reads it.
grep -qx 'g vexo -' "$prefix/lib/sysusers.d/vexo-client.conf" || fail "sysusers.d file: $(cat "$prefix/lib/sysusers.d/vexo-client.conf")"
# The example is a configuration the client accepts as it is.
grep -q '"network_id": "net1"' "$prefix/share/doc/vexo-client/client.json.example" || fail "example config"
for key in api_key user_id node_name network_id wg_private_key wg_public_key assigned_ip; do
  grep -q "^  $key " "$prefix/share/doc/vexo-client/configuration.txt" || fail "configuration.txt skips $key"
done

# A deployment build: configured only, the targets it would build are listed.
cmake -S "$SRC" -B "$work/deploy" -DVEXO_BUILD_TESTS=OFF >"$work/deploy.log" 2>&1 || { cat "$work/deploy.log"; fail "deployment configure"; }
cmake --build "$work/deploy" --target help >"$work/targets"
for t in vexo-client vexoctl; do grep -qE "^\.\.\. $t( |$)" "$work/targets" || fail "deployment build lacks $t"; done
for t in vexo-client-testing vexo-coordinator vexo-scripted-coordinator vexo_unit_tests vexo_coordinator_tests vexo-notify-listen; do
  ! grep -qE "^\.\.\. $t( |$)" "$work/targets" || fail "deployment build has $t"
done
[[ ! -e $work/deploy/coordinator ]] || fail "deployment build configured the coordinator"
grep -q "vexo-coordinator\|vexo-client-testing" "$work/deploy/cmake_install.cmake" "$work/deploy"/*/cmake_install.cmake &&
  fail "deployment build installs a test program"
echo PASS
