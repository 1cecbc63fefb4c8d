#!/usr/bin/env bash
# The node puts its interface back as it built it: each thing an administrator
# or another program may do to it (a peer removed, an allowed IP, keep-alive
# or listen port changed, the address flushed, the link set down, the link
# deleted, the userspace program killed) is repaired with one line and the
# nodes ping again; a peer added by hand is left alone; an interface that
# cannot be built again ends the client with status 1 after its cleanup.
# Real wireguard-go; test build with a path check every second.
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1 (UDP 10005)
#    ├─ n1 192.0.2.2     net1   disturbed   → 100.64.1.2
#    └─ n2 198.51.100.2  net1   its peer    → 100.64.1.3
#
# The full drawing is at the top of overlay.sh.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/repair.sh"
enter_sandbox "$@"
overlay_up userspace 2
# A check every second; a relayed peer probes its direct path after 3 s.
FAST=(VEXO_TEST_PATH_CHECK_MS=1000 VEXO_TEST_PATH_HOLD_MS=3000)

# n1, then n2 (whose list holds n1), then n1 again (whose list now holds n2):
# each has the other, and their direct path works from the start.
ov_start_client n1 "$CLIENT_TESTING" "${FAST[@]}"
ov_start_client n2 "$CLIENT_TESTING" "${FAST[@]}"
ov_stop_cleanly n1 wg0
ov_start_client n1 "$CLIENT_TESTING" "${FAST[@]}"
K2=$(ov_config_value n2 wg_public_key)
ov_exec n1 wg show wg0 peers | grep -qxF "$K2" || fail "n1 does not have n2 as a peer"
ov_ping n1 100.64.1.3 >/dev/null || fail "n1 cannot reach n2 before any disturbance"
ov_ping n2 100.64.1.2 >/dev/null || fail "n2 cannot reach n1 before any disturbance"
out=$(ov_out n1)
# settled: n1's interface has been read as built (a part never read as built
# is never repaired): a handshake with the hub, and two checks.
settled() { ov_ping n1 "$OV_HUB_IP" >/dev/null; sleep 2; }
# n1 as built, with n2 direct (a restart may leave the pair relayed a moment).
want_peers=$(printf '%s\n' "$SERVER_PUB 192.0.2.1:10005 0.0.0.0/0 5" "$K2 198.51.100.2:51820 100.64.1.3/32 5" | sort)
for ((i = 0; i < 600; i++)); do [[ $(ov_peers n1 wg0) == "$want_peers" ]] && break; sleep 0.05; done
[[ $(ov_peers n1 wg0) == "$want_peers" ]] || fail "n1's peers are '$(ov_peers n1 wg0)'"
settled
# repaired WHAT LINE-PREFIX: the repair of WHAT done in n1 (see repair.sh),
# after which n1 and n2 ping each other again.
repaired() {
  ov_repaired n1 "$1" "$2"
  ov_ping n1 100.64.1.3 >/dev/null || fail "after '$1' n1 cannot reach n2"
  ov_ping n2 100.64.1.2 >/dev/null || fail "after '$1' n2 cannot reach n1"
}

# 1. The smaller repairs: exactly what went missing is put back.
repaired "wg set wg0 peer $K2 remove" "🩹 修复 peer (100.64.1.3): wg set wg0 peer $K2 allowed-ips 100.64.1.3/32"
repaired "wg set wg0 peer $K2 allowed-ips 100.64.1.99/32" "🩹 修复 allowed_ips (100.64.1.3): wg set wg0 peer $K2"
repaired "wg set wg0 peer $K2 persistent-keepalive 0" "🩹 修复 keepalive (100.64.1.3): wg set wg0 peer $K2"
repaired "wg set wg0 listen-port 51999" "🩹 修复 listen_port (wg0): wg set wg0 listen-port 51820"
repaired "wg set wg0 peer $SERVER_PUB remove" "🩹 修复 peer (vexo-coordinator:10005): wg set wg0 peer $SERVER_PUB"
repaired "ip addr flush dev wg0" "🩹 修复 address (wg0): ip addr add dev wg0 100.64.1.2/24"
repaired "ip link set wg0 down" "🩹 修复 link (wg0): ip link set wg0 up"
[[ $(ov_peers n1 wg0) == "$want_peers" ]] || fail "n1's peers after the repairs: '$(ov_peers n1 wg0)'"
# vexoctl shows them by kind (and so does the status file it reads).
row=$(n1 "$VEXO_BUILD_DIR/client-headless/vexoctl" status | grep '^Repairs ' || true)
[[ $row =~ ^Repairs\ +address\ 1x,.*\;\ allowed_ips\ 1x,.*\;\ keepalive\ 1x,.*\;\ link\ 1x,.*\;\ listen_port\ 1x,.*\;\ peer\ 2x, ]] ||
  fail "vexoctl status shows '$row'"

# 2. A peer added by hand is not the coordinator's: it stays, and nothing is
#    repaired for it (nor for anything else, the interface being as built).
HAND=IO6DxFB9uaUUVQvwLXhvofC32ILYLpB80oY09Z4cX0o=
n1 wg set wg0 peer "$HAND" allowed-ips 203.0.113.77/32
before=$(grep -c '^🩹' "$out" || true)
sleep 4
[[ $(grep -c '^🩹' "$out" || true) -eq $before ]] || fail "n1 repaired something for a hand-added peer: '$(grep '^🩹' "$out" | tail -1)'"
n1 wg show wg0 peers | grep -qxF "$HAND" || fail "the hand-added peer was removed"
n1 wg set wg0 peer "$HAND" remove

# 3. A lost interface is built again (no start-up lines), the path watch
#    keeping what it knew: deleted by hand, then its program killed.
starts=$(grep -c '^🌐 设置 WireGuard 接口' "$out")
repaired "ip link del wg0" "🩹 修复 interface (wg0): 已重建，2 个对等节点"
old=$(ov_wg_processes n1)
[[ $old =~ ^[0-9]+$ ]] || fail "n1 should run one wireguard-go, runs '$old'"
repaired "kill -KILL $old" "🩹 修复 interface (wg0): 已重建，2 个对等节点"
[[ $(grep -c '^🌐 设置 WireGuard 接口' "$out") -eq $starts ]] || fail "a rebuild printed the start-up lines again"
[[ $(ov_peers n1 wg0) == "$want_peers" ]] || fail "n1's peers after the rebuilds: '$(ov_peers n1 wg0)'"
grep '失败' "$out" && fail "n1 printed a failure"
ov_stop_cleanly n1 wg0

# 4. With VEXO_REPAIR=0 drift is only reported, once per kind.
ov_start_client n1 "$CLIENT_TESTING" "${FAST[@]}" VEXO_REPAIR=0
settled
n1 ip link set wg0 down
ov_wait_line n1 "🩹 发现 link 偏离 (wg0)，未修复: VEXO_REPAIR=0"
sleep 2
[[ $(grep -c '^🩹' "$out") -eq 1 ]] || fail "drift with repairs off: '$(grep '^🩹' "$out")'"
[[ -z $(n1 ip -o link show dev wg0 up) ]] || fail "repairs off, yet wg0 was set up again"
ov_stop_cleanly n1 wg0

# 5. An interface that cannot be built again (its program now fails to start):
#    three tries, a line that says so, the normal cleanup, status 1.
# In n1's own /run, which its client sees as /run.
cat >"$OV_DIR/n1/run/wg-flaky" <<'SH'
#!/bin/bash
[[ -e /run/wg-broken ]] && { echo "cannot create $1" >&2; exit 1; }
exec wireguard-go "$@"
SH
chmod +x "$OV_DIR/n1/run/wg-flaky"
ov_start_client n1 "$CLIENT_TESTING" "${FAST[@]}" VEXO_WG_USERSPACE=/run/wg-flaky
settled
: >"$OV_DIR/n1/run/wg-broken"
lines=$(wc -l <"$out")
n1 ip link del wg0
pid=${OV_PID[n1]}
for ((i = 0; i < 600; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$pid" 2>/dev/null && fail "the client still runs 30 s after its interface could not be built"
RC=0; wait "$pid" || RC=$?; unset "OV_PID[n1]"
[[ $RC -eq 1 ]] || fail "the client ended with status $RC, not 1"
fails="   ⚠️  重建接口 wg0 失败: /run/wg-flaky wg0: cannot create wg0"
diff -u <(printf '%s\n' "$fails" "$fails" "$fails" "❌ 接口 wg0 2 分钟内 3 次重建失败，客户端退出"; cleanup_lines) \
  <(tail -n +$((lines + 1)) "$out") || fail "the giving-up lines differ"

ov_stop_cleanly n2 wg0
overlay_down
left=$(overlay_leftovers)
[[ -z $left ]] || fail "left behind: '$left'"
echo PASS
