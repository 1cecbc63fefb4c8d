#!/usr/bin/env bash
# The Debian package from scripts/package: its name, metadata and contents,
# lintian, and the package installed into a throwaway root with dpkg (its
# maintainer scripts run there, chrootless) and its programs run from there;
# then purged. The build happens in a temporary directory; the install inside
# the end-to-end sandbox, so nothing can reach this machine's /etc or systemd.
# VEXO_DEB=path uses a package built before (CTest: by the package.build
# fixture); otherwise tests/package/build_deb.sh makes one.
source "$(dirname "$0")/../e2e/lib.sh"
SRC=$(cd "$E2E_DIR/../.." && pwd)

if ! in_sandbox; then
  command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
    skip "dpkg-deb or dpkg-shlibdeps missing (scripts/install-deps --package)"
  [[ $(id -u) -eq 0 ]] || skip "needs root for the sandbox the package is installed in"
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
[[ $(field Package) == vexo-client && $(field Version) == 7.55-headless ]] || fail "name/version: $(field Package) $(field Version)"
[[ $(field Architecture) == $(dpkg --print-architecture) ]] || fail "architecture $(field Architecture)"
depends=$(field Depends)
for dep in libc6 wireguard-tools iproute2; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done

dpkg-deb -c "$DEB" | awk '{print $1, $2, $6}' | grep -v '/$' | sort -k3 >"$SB/contents"
diff -u - "$SB/contents" <<LIST || fail "package contents differ"
-rw-r--r-- root/root ./lib/systemd/system/vexo-client.service
-rwxr-xr-x root/root ./usr/bin/vexo-client
-rwxr-xr-x root/root ./usr/bin/vexoctl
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

dpkg_root --purge vexo-client >"$SB/dpkg.out" 2>&1 || { cat "$SB/dpkg.out"; fail "dpkg --purge"; }
[[ ! -e $root/etc/vexo && ! -e $root/usr/bin/vexo-client && ! -e $root/lib/systemd/system/vexo-client.service ]] ||
  fail "purge left files: $(find "$root" -path "$root/var" -prune -o -type f -print)"
echo PASS
