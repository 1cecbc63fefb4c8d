# Sourced by test_systemd.sh with the service running: the userspace WireGuard
# program killed, the running client builds its interface again (the unit does
# not restart it); a program that then keeps failing ends the client with
# status 1 after three tries, and the unit restarts it until the program works
# again.
ctr_pid=$(in_ct systemctl show -P MainPID vexo-client.service)
ctr_restarts=$(in_ct systemctl show -P NRestarts vexo-client.service)
ctr_wg() { in_ct pgrep -xf 'wireguard-go wg0' || true; }
ctr_journal() { in_ct journalctl -u vexo-client --no-pager -o cat; }
ctr_lines() { ctr_journal | grep -cxF -- "$1" || true; }
ctr_rebuilt="🩹 修复 interface (wg0): 已重建，2 个对等节点"  # the hub and K2
ctr_gave_up="❌ 接口 wg0 2 分钟内 3 次重建失败，客户端退出"
ctr_before=$(ctr_lines "$ctr_rebuilt")
ctr_old=$(ctr_wg)
[[ $ctr_old =~ ^[0-9]+$ ]] || fail "no single wireguard-go for wg0 in the container: '$ctr_old'"
in_ct kill -KILL "$ctr_old"
for _ in $(seq 1 200); do (($(ctr_lines "$ctr_rebuilt") > ctr_before)) && break; sleep 0.1; done
(($(ctr_lines "$ctr_rebuilt") > ctr_before)) || { ctr_journal | tail -20; fail "the killed wireguard-go was not repaired"; }
[[ $(in_ct systemctl show -P MainPID vexo-client.service) == "$ctr_pid" &&
   $(in_ct systemctl show -P NRestarts vexo-client.service) == "$ctr_restarts" ]] ||
  fail "the repair restarted the client: $(in_ct systemctl show -P MainPID,NRestarts vexo-client.service)"
[[ $(in_ct ip -o link show wg0) == *,UP* && $(in_ct wg show wg0 peers) == *"$K2"* ]] ||
  fail "wg0 after the repair: $(in_ct ip -o link show wg0) / $(in_ct wg show wg0 peers)"

# The program now fails: the client gives up after three rebuilds, and the
# unit starts it again, and again, until the program is back.
ctr_real=$(in_ct sh -c 'command -v wireguard-go')
in_ct mv "$ctr_real" "$ctr_real.real"
printf '#!/bin/sh\necho "wireguard-go: cannot create $1" >&2\nexit 1\n' >"$R$ctr_real"
chmod 0755 "$R$ctr_real"
in_ct kill -KILL "$(ctr_wg)"
for _ in $(seq 1 600); do
  (($(in_ct systemctl show -P NRestarts vexo-client.service) > ctr_restarts)) && break
  sleep 0.1
done
(($(in_ct systemctl show -P NRestarts vexo-client.service) > ctr_restarts)) ||
  { ctr_journal | tail -20; fail "the unit did not restart a client whose interface could not be built"; }
[[ $(ctr_lines "$ctr_gave_up") -ge 1 ]] || { ctr_journal | tail -20; fail "no line saying the client gave up"; }
in_ct mv -f "$ctr_real.real" "$ctr_real"
for _ in $(seq 1 600); do
  [[ $(in_ct systemctl is-active vexo-client.service || true) == active &&
     $(in_ct ip -o link show wg0 2>/dev/null) == *,UP* ]] && break
  sleep 0.1
done
[[ $(in_ct systemctl is-active vexo-client.service || true) == active && $(in_ct ip -o link show wg0) == *,UP* ]] ||
  { ctr_journal | tail -20; fail "the client did not come back once wireguard-go worked again"; }
