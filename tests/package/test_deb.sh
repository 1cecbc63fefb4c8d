#!/usr/bin/env bash
# The Debian package from scripts/package: its name, version and its order
# among versions, metadata and contents, nothing of the build directory's
# earlier configuration in it, the debug symbols package beside it, and the
# package installed into a throwaway root with dpkg (its maintainer scripts run
# there, chrootless) and its programs run from there; then purged, which takes
# an enabling of the unit with it. The build happens in a temporary directory;
# the install inside the end-to-end sandbox, so nothing can reach this
# machine's /etc or systemd. VEXO_DEB=path uses a package built before (CTest:
# by the package.build fixture); otherwise tests/package/build_deb.sh makes one.
source "$(dirname "$0")/../e2e/lib.sh"
SRC=$(cd "$E2E_DIR/../.." && pwd)

if ! in_sandbox; then
  command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
    skip "dpkg-deb or dpkg-shlibdeps missing (scripts/install-deps --package)"
  [[ $(id -u) -eq 0 ]] || skip "needs root for the sandbox the package is installed in"
  [[ -x $SCRIPTED ]] || fail "build vexo-scripted-coordinator first"
  # A package revision that is not one stops scripts/package before it builds.
  for rev in "1 2" -1 "1/2" "1_2" "a1"; do
    nowhere=$(mktemp -d)
    RC=0
    VEXO_PACKAGE_REVISION=$rev VEXO_PACKAGE_BUILD_DIR=$nowhere/build VEXO_PACKAGE_OUT_DIR=$nowhere \
      "$SRC/scripts/package" >"$nowhere/out" 2>&1 || RC=$?
    [[ $RC -eq 2 && ! -e $nowhere/build ]] || { cat "$nowhere/out"; rm -rf "$nowhere"; fail "revision '$rev': status $RC"; }
    grep -qF "VEXO_PACKAGE_REVISION must start with a digit" "$nowhere/out" || { cat "$nowhere/out"; rm -rf "$nowhere"; fail "revision '$rev'"; }
    rm -rf "$nowhere"
  done
  if [[ -z ${VEXO_DEB:-} ]]; then
    VEXO_DEB=$(bash "$SRC/tests/package/build_deb.sh" | tail -1) || exit $?
    export VEXO_DEB
  fi
  # The unit as packaged, checked by systemd against the extracted programs
  # (systemd-analyze needs a writable system, so not in the sandbox).
  if command -v systemd-analyze >/dev/null; then
    x=$(mktemp -d)
    dpkg-deb -x "$VEXO_DEB" "$x"
    sed "s|^\(Exec[A-Za-z]*\)=/usr/bin/|\1=$x/usr/bin/|" "$x/lib/systemd/system/vexo-client.service" >"$x/vexo-client.service"
    systemd-analyze verify --man=no "$x/vexo-client.service" || { rm -rf "$x"; fail "systemd-analyze verify"; }
    rm -rf "$x"
  fi
fi
enter_sandbox "$@"
DEB=$VEXO_DEB
[[ -f $DEB ]] || fail "no package at $DEB"

field() { dpkg-deb -f "$DEB" "$1"; }
VERSION=7.55-headless-1
[[ $(field Package) == vexo-client && $(field Version) == "$VERSION" ]] || fail "name/version: $(field Package) $(field Version)"
[[ $(field Architecture) == $(dpkg --print-architecture) ]] || fail "architecture $(field Architecture)"
# Above the packages that carried the client's version alone, below the next revision.
dpkg --compare-versions "$VERSION" gt 7.55-headless || fail "$VERSION does not sort above 7.55-headless"
dpkg --compare-versions 7.55-headless-2 gt "$VERSION" || fail "revision 2 does not sort above $VERSION"
dpkg --compare-versions 7.55-headless-10 gt 7.55-headless-9 || fail "revisions do not sort as numbers"
depends=$(field Depends)
for dep in libc6 wireguard-tools iproute2 "systemd | systemd-standalone-sysusers | systemd-sysusers"; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done
[[ $depends != *ca-certificates* ]] || fail "a plain build depends on ca-certificates: $depends"
# Carrying a LAN needs nft; the textfile collector serves the metrics.
[[ $(field Suggests) == "nftables, prometheus-node-exporter" ]] || fail "Suggests: $(field Suggests)"

# Built for the coordinator of this run only, with the default hub key:
# nothing of the deployment the build directory was configured for before
# (build_deb.sh). The packaged client, with fake tools, against a stand-in
# coordinator under that name, installs the hub peer it was built with.
dpkg-deb -x "$DEB" "$SB/x"
install_fake_tools
printf '127.0.0.1 coord.example.net\n' >>/etc/hosts
start_scripted "$(script_replies '{"success":true}' '{"success":true,"ip_assigned":"100.64.1.2"}' '{"success":true,"peers":[]}')"
write_config '{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'
CLIENT=$SB/x/usr/bin/vexo-client start_client
stop_client TERM
[[ $RC -eq 0 ]] || fail "the packaged client ended with $RC: $(cat "$SB/out/stdout")"
grep -qxF "wg set wg0 peer $SERVER_PUB allowed-ips 0.0.0.0/0 endpoint coord.example.net:10005 persistent-keepalive 5" "$SB/calls.log" ||
  fail "no hub peer for coord.example.net with the default key: $(grep peer "$SB/calls.log")"
! grep -qE 'stale-coordinator|GivTIKCutfmxCLfBfSu5F5HjdysfE8xP' "$SB/calls.log" "$SB/out/stdout" || fail "the client was built with the earlier settings"
kill "$SCRIPTED_PID"; wait "$SCRIPTED_PID" 2>/dev/null || true
rm -rf /etc/vexo

# The debug information beside it: one file per binary, named by its build ID,
# and the binaries stripped with a link to it.
DBGSYM=${DEB%/*}/vexo-client-dbgsym_${VERSION}_$(field Architecture).deb
[[ -f $DBGSYM ]] || fail "no debug symbols package at $DBGSYM"
dbgfield() { dpkg-deb -f "$DBGSYM" "$1"; }
[[ $(dbgfield Package) == vexo-client-dbgsym && $(dbgfield Version) == "$VERSION" &&
   $(dbgfield Depends) == "vexo-client (= $VERSION)" && $(dbgfield Section) == debug ]] ||
  fail "debug symbols package: $(dpkg-deb -f "$DBGSYM")"
dpkg-deb -x "$DBGSYM" "$SB/dbg"
ids=()
for prog in vexo-client vexoctl; do
  bin=$SB/x/usr/bin/$prog
  id=$(readelf -n "$bin" | sed -n 's/^ *Build ID: *//p')
  [[ ${#id} -eq 40 ]] || fail "$prog has no build ID"
  ids+=("$id")
  debug=$SB/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [[ -f $debug ]] || fail "no debug file for $prog ($id)"
  [[ $(readelf -n "$debug" | sed -n 's/^ *Build ID: *//p') == "$id" ]] || fail "$debug is for another build"
  readelf -S "$debug" | grep -q '\.debug_info' || fail "$debug holds no debug information"
  sections=$(readelf -S "$bin")
  [[ $sections != *.symtab* && $sections != *.debug_info* ]] || fail "$prog is not stripped"
  readelf --string-dump=.gnu_debuglink "$bin" | grep -qF "${id:2}.debug" || fail "$prog does not link its debug file"
done
[[ $(dbgfield Build-Ids) == "${ids[*]}" ]] || fail "Build-Ids $(dbgfield Build-Ids), binaries ${ids[*]}"
[[ $(find "$SB/dbg" -type f | wc -l) -eq 2 && $(readlink "$SB/dbg/usr/share/doc/vexo-client-dbgsym") == vexo-client ]] ||
  fail "debug symbols package contents: $(find "$SB/dbg" | sed "s|$SB/dbg||")"

dpkg-deb -c "$DEB" | awk '{print $1, $2, $6}' | grep -v '/$' | sort -k3 >"$SB/contents"
diff -u - "$SB/contents" <<LIST || fail "package contents differ"
-rw-r--r-- root/root ./lib/systemd/system/vexo-client.service
-rw-r--r-- root/root ./lib/systemd/system/vexo-client@.service
-rwxr-xr-x root/root ./usr/bin/vexo-client
-rwxr-xr-x root/root ./usr/bin/vexoctl
-rw-r--r-- root/root ./usr/lib/sysusers.d/vexo-client.conf
-rw-r--r-- root/root ./usr/share/doc/vexo-client/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/vexo-client/client.json.example
-rw-r--r-- root/root ./usr/share/doc/vexo-client/configuration.txt
-rw-r--r-- root/root ./usr/share/doc/vexo-client/copyright
-rw-r--r-- root/root ./usr/share/doc/vexo-client/default.example
-rw-r--r-- root/root ./usr/share/man/man8/vexo-client.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/vexoctl.8.gz
LIST
dpkg-deb --ctrl-tarfile "$DEB" | tar -t | sort | grep -v '^\./$' | tr '\n' ' ' >"$SB/control"
[[ $(cat "$SB/control") == "./control ./md5sums ./postinst ./postrm ./prerm " ]] || fail "control files: $(cat "$SB/control")"


# Installed into a throwaway root: maintainer scripts run with DPKG_ROOT set.
root=$SB/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg_root() {
  dpkg --instdir="$root" --admindir="$root/var/lib/dpkg" --log="$root/dpkg.log" \
    --force-script-chrootless --force-depends --force-not-root "$@"
}
dpkg_root -i "$DEB" >"$SB/dpkg.out" 2>&1 || { cat "$SB/dpkg.out"; fail "dpkg -i"; }
[[ $(stat -c %a "$root/etc/vexo") == 700 ]] || fail "/etc/vexo mode $(stat -c %a "$root/etc/vexo")"
[[ ! -e /etc/vexo ]] || fail "the package scripts touched /etc"
[[ $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${db:Status-Status}' vexo-client) == installed ]] || fail "not installed"
grep -q '^vexo:x:[0-9]*:$' "$root/etc/group" || fail "no group vexo: $(cat "$root/etc/group" 2>&1)"
! grep -q '^vexo:' /etc/group || fail "the package scripts made the group on this machine"
# Nothing enabled, but the links an enabling makes are on record for the purge.
WANTS=/etc/systemd/system/multi-user.target.wants/vexo-client.service
[[ ! -e $root$WANTS && ! -L $root$WANTS ]] || fail "the package enabled the unit"
grep -qxF "$WANTS" "$root/var/lib/systemd/deb-systemd-helper-enabled/vexo-client.service.dsh-also" ||
  fail "the unit's links are not on record"

RC=0; "$root/usr/bin/vexoctl" status >"$SB/out/ctl.out" 2>"$SB/out/ctl.err" || RC=$?
[[ $RC -eq 1 ]] || fail "vexoctl status: $RC"
grep -qxF "vexoctl: vexo-client is not running (no status file /run/vexo/status.json)" "$SB/out/ctl.err" || fail "$(cat "$SB/out/ctl.err")"
# Without a configuration the client stops before any request.
VEXO_CONFIG=$SB/missing.json timeout 20 "$root/usr/bin/vexo-client" >"$SB/out/client.out" </dev/null && fail "client succeeded"
diff -u - <(head -3 "$SB/out/client.out") <<OUT || fail "client output"
VEXO SD-WAN 客户端 v7.55-headless (headless + WireGuard)
==================================================
❌ 配置文件不存在: $SB/missing.json
OUT

# The administrator enables the unit (systemctl enable makes this link); a
# removal keeps it, a purge takes it, and installing again enables nothing.
mkdir -p "$root${WANTS%/*}"
ln -s /lib/systemd/system/vexo-client.service "$root$WANTS"
dpkg_root --remove vexo-client >"$SB/dpkg.out" 2>&1 || { cat "$SB/dpkg.out"; fail "dpkg --remove"; }
[[ -L $root$WANTS && -d $root/etc/vexo ]] || fail "a removal took the enabling or the configuration"
dpkg_root --purge vexo-client >"$SB/dpkg.out" 2>&1 || { cat "$SB/dpkg.out"; fail "dpkg --purge"; }
[[ ! -e $root/etc/vexo && ! -e $root/usr/bin/vexo-client && ! -e $root/lib/systemd/system/vexo-client.service ]] ||
  fail "purge left files: $(find "$root" -path "$root/var" -prune -o -type f -print)"
[[ ! -L $root$WANTS ]] || fail "purge left the unit enabled"
dpkg_root -i "$DEB" >"$SB/dpkg.out" 2>&1 || { cat "$SB/dpkg.out"; fail "dpkg -i after the purge"; }
[[ ! -L $root$WANTS ]] || fail "installing after a purge enabled the unit"
dpkg_root --purge vexo-client >"$SB/dpkg.out" 2>&1 || { cat "$SB/dpkg.out"; fail "dpkg --purge"; }
echo PASS
