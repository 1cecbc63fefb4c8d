#!/usr/bin/env bash
# The package under a real systemd: a container (systemd-nspawn) booted from an
# overlay of / whose changes live on a tmpfs of the sandbox, with its own
# network. Inside it: install the package with dpkg (its scripts reload
# systemd, make the group vexo and start nothing), configure it, start the
# service against the stand-in coordinator and a userspace WireGuard, see it
# active with the interface up and `vexoctl status` answering root and the
# group vexo but no other user; upgrade it to a higher revision while it runs
# and see it restarted on the new package (before that, its userspace
# WireGuard killed, the running client builds the interface again, and a
# program that keeps failing makes the unit restart the client); stop it and
# see the interface gone
# and the cleanup in the journal. Before that, without a configuration, the
# start is skipped for good; after it, an upgrade while the coordinator is down
# brings the node back from its cache. Last, enable it, purge the package and
# see nothing left enabled; install it again and see nothing enabled or started.
#
#   sandbox ── tmpfs $SB/ns ── root: overlay (lower /, upper on the tmpfs)
#                              └─ systemd-nspawn --boot --private-network
#                                 ├─ vexo-coord (transient unit) on 127.0.0.1:10000
#                                 └─ vexo-client.service ── wireguard-go wg0
#
# VEXO_DEB=path uses a package built before (CTest: by the package.build
# fixture); otherwise tests/package/build_deb.sh makes one, for the
# coordinator host coord.example.net.
source "$(dirname "$0")/../e2e/lib.sh"
SRC=$(cd "$E2E_DIR/../.." && pwd)
HOST=coord.example.net

if ! in_sandbox; then
  [[ $(id -u) -eq 0 ]] || skip "needs root for the container"
  command -v systemd-nspawn >/dev/null || skip "systemd-nspawn missing (scripts/install-deps --package)"
  [[ -x /lib/systemd/systemd ]] || skip "no systemd to boot in the container"
  command -v wireguard-go >/dev/null || skip "wireguard-go missing"
  command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
    skip "dpkg-deb or dpkg-shlibdeps missing (scripts/install-deps --package)"
  [[ -x $SCRIPTED ]] || fail "build vexo-scripted-coordinator first"
  if [[ -z ${VEXO_DEB:-} ]]; then
    VEXO_DEB=$(bash "$SRC/tests/package/build_deb.sh" | tail -1) || exit $?
    export VEXO_DEB
  fi
  # VEXO_CT_CGROUP2=1: the container boots on cgroup v2 alone, as on a booted
  # Debian 12, also where this machine has another layout: cgroup2 is mounted
  # on /sys/fs/cgroup in a mount namespace of this test's own, before it
  # enters its sandbox.
  if [[ ${VEXO_CT_CGROUP2:-} == 1 && $(stat -f -c %T /sys/fs/cgroup) != cgroup2fs ]]; then
    exec unshare --mount --propagation private -- bash -c \
      '{ ! mountpoint -q /sys/fs/cgroup || umount -R /sys/fs/cgroup; } &&
       mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 /sys/fs/cgroup &&
       exec bash "$0" "$@"' "$0" "$@"
  fi
  # systemd-nspawn needs a cgroup it may write to, and the sandbox keeps every
  # cgroup mount read-only. So the container gets a delegated subtree of its
  # own, made here beside the one this test runs in (in each hierarchy its
  # systemd uses: see cgroups.sh), made writable (alone) in the sandbox, and
  # removed again when the sandbox has ended.
  source "$SRC/tests/package/cgroups.sh"
  CG_NAME=vexo-test-$$
  chosen=$(ct_cgroup_dirs /proc/self/cgroup /proc/self/mountinfo "$CG_NAME") || skip "$chosen"
  mapfile -t CG_DIRS <<<"$chosen"
  remove_cgroups() {
    local d
    for d in "${CG_DIRS[@]}"; do
      [[ -d $d ]] && find "$d" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    return 0
  }
  for d in "${CG_DIRS[@]}"; do
    [[ -d ${d%/*} ]] || skip "no cgroup hierarchy at ${d%/*} for the container"
    mkdir "$d"
  done
  rc=0
  ( for d in "${CG_DIRS[@]}"; do echo "$BASHPID" >"$d/cgroup.procs"; done
    export VEXO_CGROUPS="${CG_DIRS[*]}"
    enter_sandbox "$@" ) || rc=$?
  remove_cgroups
  exit "$rc"
fi
enter_sandbox "$@"
for d in $VEXO_CGROUPS; do
  mount --bind "$d" "$d"
  mount -o remount,bind,rw "$d"
done
DEB=$VEXO_DEB
[[ -f $DEB ]] || fail "no package at $DEB"

# The container's root: everything it writes stays on this tmpfs.
NS=$SB/ns
mkdir -p "$NS"
mount -t tmpfs vexo-ns "$NS"
mkdir -p "$NS/upper" "$NS/work" "$NS/root"
mount -t overlay vexo-ns-root -o "lowerdir=/,upperdir=$NS/upper,workdir=$NS/work" "$NS/root"
R=$NS/root
mkdir -p /run/systemd  # a tmpfs of the sandbox: nspawn sees no host systemd to register with

# Boot to a target of our own: journald and the basics, none of the host
# image's services, timers or gettys.
mkdir -p "$R/etc/systemd/system"
printf '[Unit]\nDescription=vexo test\nRequires=basic.target\nAfter=basic.target\nAllowIsolate=yes\n' \
  >"$R/etc/systemd/system/vexo-test.target"
ln -sfn /etc/systemd/system/vexo-test.target "$R/etc/systemd/system/default.target"
for u in timers.target getty.target console-getty.service systemd-logind.service; do
  ln -sfn /dev/null "$R/etc/systemd/system/$u"
done
# An image made for containers may forbid maintainer scripts to start or stop
# services (policy-rc.d exiting 101); a host the package is made for does not.
rm -f "$R/usr/sbin/policy-rc.d"
rm -f "$R/etc/hosts"
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$HOST" >"$R/etc/hosts"
rm -f "$R/etc/default/vexo-client"
printf 'VEXO_WG_USERSPACE=wireguard-go\n' >"$R/etc/default/vexo-client"

K2=3unbQAye1D35fYeMjxn9MByL3yUtl1NE7BJSGEgdXBM=
script_replies '{"success":true}' '{"success":true,"ip_assigned":"100.64.1.2","cidr":"100.64.1.0/24"}' \
  '{"success":true,"peers":[{"node_id":"n2","public_key":"'$K2'","ip":"100.64.1.3","endpoint":"198.51.100.3:51820"}]}' \
  >"$R/root/vexo-replies.json"

# The package and the stand-in coordinator come from the build directory: the
# container sees it where the sandbox does, also when it lies under a place
# where the container mounts its own /run, /tmp or /dev. (nspawn reads "\:" as
# a colon.)
kept=()
for p in "${SANDBOX_KEPT[@]}"; do p=${p//\\/\\\\}; kept+=("--bind-ro=${p//:/\\:}"); done
systemd-nspawn --boot --register=no --keep-unit --private-network --console=passive -D "$R" "${kept[@]}" \
  >"$SB/out/nspawn.log" 2>&1 &
NSPAWN_PID=$!
stop_container() {
  kill "$NSPAWN_PID" 2>/dev/null || true
  wait "$NSPAWN_PID" 2>/dev/null || true
}
# The test's own status must survive the container's stop.
trap 'rc=$?; stop_container; (exit $rc); sandbox_cleanup' EXIT

LEADER=
for _ in $(seq 1 200); do
  # nspawn forks a helper first; the container's init is the child named systemd.
  LEADER=$(ps --ppid "$NSPAWN_PID" -o pid=,comm= | awk '$2 == "systemd" {print $1; exit}' || true)
  [[ -n $LEADER ]] && break
  sleep 0.05
done
[[ -n $LEADER ]] || { cat "$SB/out/nspawn.log" >&2; fail "the container did not start"; }
in_ct() { nsenter -t "$LEADER" -a "$@"; }
for _ in $(seq 1 200); do
  state=$(in_ct systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.1
done
[[ $state == running ]] || { in_ct systemctl --failed --no-pager || true; fail "container state '$state'"; }
# Its systemd booted on the layout this test runs on (VEXO_CT_CGROUP2=1: cgroup v2 alone).
layout=$(stat -f -c %T /sys/fs/cgroup)
[[ $(in_ct stat -f -c %T /sys/fs/cgroup) == "$layout" ]] ||
  fail "the container has $(in_ct stat -f -c %T /sys/fs/cgroup) on /sys/fs/cgroup, this test $layout"
echo "cgroups: $layout on /sys/fs/cgroup; the container's: $VEXO_CGROUPS"

# Install: /etc/vexo made, the unit known, nothing started.
in_ct dpkg -i "$DEB" >"$SB/out/dpkg.out" 2>&1 || { cat "$SB/out/dpkg.out"; fail "dpkg -i in the container"; }
[[ $(in_ct stat -c %a /etc/vexo) == 700 ]] || fail "/etc/vexo mode $(in_ct stat -c %a /etc/vexo)"
[[ $(in_ct systemctl show -P LoadState vexo-client.service) == loaded ]] || fail "unit not loaded"
[[ $(in_ct systemctl is-active vexo-client.service || true) == inactive ]] || fail "the package started the service"
[[ $(in_ct systemctl is-enabled vexo-client.service || true) == disabled ]] || fail "the package enabled the service"
in_ct getent group vexo >/dev/null || fail "no group vexo"
# It takes over wg0: a wg-quick interface of that name is stopped when it starts.
[[ " $(in_ct systemctl show -P Conflicts vexo-client.service) " == *" wg-quick@wg0.service "* ]] ||
  fail "Conflicts: $(in_ct systemctl show -P Conflicts vexo-client.service)"
[[ " $(in_ct systemctl show -P After vexo-client.service) " == *" nss-lookup.target "* ]] ||
  fail "After: $(in_ct systemctl show -P After vexo-client.service)"

source "$SRC/tests/package/ct_instances.sh" other-wg

# Without a configuration the start is skipped by the unit's condition, with
# the reason in `systemctl status`, and not tried again every few seconds.
in_ct timeout 60 systemctl start vexo-client.service >/dev/null 2>&1 || true
sleep 7  # past RestartSec=
[[ $(in_ct systemctl show -P ActiveState vexo-client.service) == inactive &&
   $(in_ct systemctl show -P NRestarts vexo-client.service) == 0 ]] ||
  fail "unconfigured: $(in_ct systemctl show -P ActiveState,SubState,NRestarts vexo-client.service)"
in_ct systemctl status --no-pager -l vexo-client.service >"$SB/out/status.out" 2>&1 || true
grep -qF "vexoctl: cannot read the configuration: open /etc/vexo/client.json: No such file or directory" \
  "$SB/out/status.out" || { cat "$SB/out/status.out"; fail "systemctl status does not say why it did not start"; }
! in_ct ip link show wg0 >/dev/null 2>&1 || fail "wg0 made without a configuration"

printf '{"api_key":"k","node_name":"ct","network_id":"net1"}' >"$R/etc/vexo/client.json"
in_ct systemd-run --unit=vexo-coord --quiet "$SCRIPTED" --listen 127.0.0.1:10000 \
  --replies /root/vexo-replies.json --log /root/requests.log
for _ in $(seq 1 100); do in_ct bash -c 'exec 3<>/dev/tcp/127.0.0.1/10000' 2>/dev/null && break; sleep 0.05; done

source "$SRC/tests/package/ct_instances.sh" other-wg-kept

# Start: returns once the client reported ready.
in_ct timeout 60 systemctl start vexo-client.service ||
  { in_ct journalctl -u vexo-client --no-pager || true; fail "systemctl start failed"; }
[[ $(in_ct systemctl is-active vexo-client.service) == active ]] || fail "service not active"
link=$(in_ct ip -o link show wg0)
[[ $link == *,UP* ]] || fail "wg0 not up: $link"
addr=$(in_ct ip -o addr show wg0)
[[ $addr == *"inet 100.64.1.2/24 "* ]] || fail "wg0 address: $addr"
[[ $(in_ct wg show wg0 peers) == *"$K2"* ]] || fail "peer not installed: $(in_ct wg show wg0 peers)"
in_ct vexoctl status >"$SB/out/ctl.out" 2>&1 || { cat "$SB/out/ctl.out"; fail "vexoctl status in the container"; }
grep -qF "Interface     wg0" "$SB/out/ctl.out" && grep -qF "Coordinator   http://$HOST:10000/api/v1" "$SB/out/ctl.out" ||
  fail "vexoctl status: $(cat "$SB/out/ctl.out")"
# The status holds every peer's endpoint: root and the group vexo read it, no one else.
[[ $(in_ct stat -c '%a %U %G' /run/vexo/status.json) == "640 root vexo" ]] ||
  fail "status file $(in_ct stat -c '%a %U %G' /run/vexo/status.json)"
in_ct setpriv --reuid=nobody --regid=nogroup --groups=vexo vexoctl status >"$SB/out/ctl.out" 2>&1 ||
  fail "vexoctl status as a member of vexo: $(cat "$SB/out/ctl.out")"
RC=0; in_ct setpriv --reuid=nobody --regid=nogroup --clear-groups vexoctl status >"$SB/out/ctl.out" 2>&1 || RC=$?
[[ $RC -eq 1 ]] && grep -qF "(root and the members of the group vexo may read it)" "$SB/out/ctl.out" ||
  fail "vexoctl status as another user: $RC $(cat "$SB/out/ctl.out")"

source "$SRC/tests/package/ct_failover.sh"
source "$SRC/tests/package/ct_repair.sh"

# A higher revision installs over this one and brings the running client onto it.
UPGRADE=$SB/upgrade
dpkg-deb -R "$DEB" "$UPGRADE"
sed -i 's/^Version: .*/Version: 7.55-headless-2/' "$UPGRADE/DEBIAN/control"
dpkg-deb --root-owner-group -b "$UPGRADE" "$R/root/upgrade.deb" >/dev/null
pid=$(in_ct systemctl show -P MainPID vexo-client.service)
in_ct timeout 120 dpkg -i /root/upgrade.deb >"$SB/out/dpkg.out" 2>&1 || { cat "$SB/out/dpkg.out"; fail "upgrade"; }
grep -qF "over (7.55-headless-1)" "$SB/out/dpkg.out" || { cat "$SB/out/dpkg.out"; fail "not an upgrade"; }
[[ $(in_ct dpkg-query -W -f '${Version}' vexo-client) == 7.55-headless-2 ]] || fail "version after the upgrade"
[[ $(in_ct systemctl is-active vexo-client.service) == active ]] || fail "not active after the upgrade"
[[ $(in_ct systemctl show -P MainPID vexo-client.service) != "$pid" ]] || fail "the upgrade did not restart the client"

# Stop: interface gone, the client's last lines in the journal, status file gone.
in_ct timeout 60 systemctl stop vexo-client.service
! in_ct ip link show wg0 >/dev/null 2>&1 || fail "wg0 still there after stop"
in_ct journalctl -u vexo-client --no-pager -o cat >"$SB/out/journal"
for line in "✅ 客户端启动完成" "   接口: wg0" "正在清理..." "🧹 清理 WireGuard 接口..." "已退出"; do
  grep -qxF -- "$line" "$SB/out/journal" || { cat "$SB/out/journal"; fail "journal lacks '$line'"; }
done
[[ $(in_ct systemctl show -P Result vexo-client.service) == success ]] || fail "stop result $(in_ct systemctl show -P Result vexo-client.service)"
RC=0; in_ct vexoctl status >/dev/null 2>&1 || RC=$?
[[ $RC -eq 1 ]] || fail "vexoctl status after stop: $RC"

source "$(dirname "$0")/ct_dns.sh"
source "$SRC/tests/package/ct_routes.sh"

# An upgrade while the coordinator is down: the package's postinst restarts the
# service, and the node comes back from its cache, active with wg0 up within a
# minute.
in_ct timeout 60 systemctl start vexo-client.service || fail "second start failed"
[[ $(in_ct stat -c %a /var/lib/vexo /var/lib/vexo/cache.json) == $'700\n600' ]] ||
  fail "cache: $(in_ct stat -c '%n %a' /var/lib/vexo /var/lib/vexo/cache.json 2>&1)"
in_ct systemctl stop vexo-coord
sed -i 's/^Version: .*/Version: 7.55-headless-3/' "$UPGRADE/DEBIAN/control"
dpkg-deb --root-owner-group -b "$UPGRADE" "$R/root/upgrade3.deb" >/dev/null
t0=$SECONDS
in_ct dpkg -i /root/upgrade3.deb >"$SB/out/dpkg-upgrade.out" 2>&1 || { cat "$SB/out/dpkg-upgrade.out"; fail "upgrade in the container"; }
for _ in $(seq 1 600); do
  [[ $(in_ct systemctl is-active vexo-client.service || true) == active &&
     $(in_ct ip -o link show wg0 2>/dev/null) == *,UP* ]] && break
  ((SECONDS - t0 <= 60)) || break
  sleep 0.1
done
[[ $(in_ct systemctl is-active vexo-client.service || true) == active && $(in_ct ip -o link show wg0) == *,UP* ]] ||
  { in_ct journalctl -u vexo-client --no-pager -n 40 || true; fail "not back within a minute of the upgrade"; }
in_ct journalctl -u vexo-client --no-pager -o cat >"$SB/out/journal"
grep -q "^⚠️  协调服务器未作出答复，从缓存启动: " "$SB/out/journal" || { cat "$SB/out/journal"; fail "no start from the cache"; }
[[ $(in_ct ip -o addr show wg0) == *"inet 100.64.1.2/24 "* ]] || fail "wg0 address from the cache: $(in_ct ip -o addr show wg0)"
[[ $(in_ct wg show wg0 peers) == *"$K2"* ]] || fail "cached peer not installed: $(in_ct wg show wg0 peers)"
in_ct vexoctl status >"$SB/out/ctl.out" 2>&1 || { cat "$SB/out/ctl.out"; fail "vexoctl status after the upgrade"; }
grep -q "^Cached start  since " "$SB/out/ctl.out" || fail "vexoctl status: $(cat "$SB/out/ctl.out")"
in_ct timeout 60 systemctl stop vexo-client.service

# Enabled, then purged: the configuration and every enabling link go with it.
WANTS=/etc/systemd/system/multi-user.target.wants/vexo-client.service
in_ct systemctl enable vexo-client.service >/dev/null 2>&1 || fail "systemctl enable"
[[ -L $R$WANTS ]] || fail "systemctl enable made no link"
in_ct dpkg --purge vexo-client >"$SB/out/dpkg.out" 2>&1 || { cat "$SB/out/dpkg.out"; fail "dpkg --purge"; }
[[ ! -e $R/etc/vexo ]] || fail "purge left /etc/vexo"
links=$(find "$R/etc/systemd" -name 'vexo-client*' | sed "s|^$R||")
[[ -z $links ]] || fail "purge left $links"
[[ $(in_ct systemctl show -P LoadState vexo-client.service) == not-found ]] || fail "unit still known after purge"

source "$SRC/tests/package/ct_instances.sh" instances

# Installed again: nothing enabled, nothing started, nothing that a boot would start.
in_ct dpkg -i "$DEB" >"$SB/out/dpkg.out" 2>&1 || { cat "$SB/out/dpkg.out"; fail "dpkg -i after the purge"; }
[[ $(in_ct systemctl is-enabled vexo-client.service || true) == disabled ]] || fail "enabled after a purge and install"
[[ $(in_ct systemctl is-active vexo-client.service || true) == inactive ]] || fail "started after a purge and install"
! in_ct systemctl list-dependencies --plain --no-pager multi-user.target | grep -q vexo-client ||
  fail "a boot would start it"
echo PASS
