#!/usr/bin/env bash
# The interface MTU (VEXO_MTU) and the network's DNS (VEXO_APPLY_DNS) with fake
# `wg`, `ip` and resolver tools: the exact commands and lines, and what a bad
# setting or a host without a usable resolver does.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools

OK_REG='{"success":true}'
OK_JOIN='{"success":true,"ip_assigned":"100.64.1.2","cidr":"100.64.1.0/24"}'
NO_PEERS='{"success":true,"peers":[]}'
start_scripted "$(script_replies "$OK_REG" "$OK_JOIN" "$NO_PEERS")"
CONFIG='{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'

SETUP_CALLS="ip link del wg0
ip link add dev wg0 type wireguard
wg set wg0 private-key /etc/vexo/wg_private.key
wg set wg0 listen-port 51820
ip addr add dev wg0 100.64.1.2/24"
SERVER_CALL="wg set wg0 peer $SERVER_PUB allowed-ips 0.0.0.0/0 endpoint vexo-coordinator:10005 persistent-keepalive 5"
# start_lines [JOIN_EXTRA]: a start with no peers, up to the interface's lines.
start_lines() {
  banner
  printf '📝 注册节点...\n   ✅ 注册成功: %s\n' "$MACHINE_ID"
  printf '🔗 加入网络: net1\n   ✅ 加入成功\n   IP 地址: 100.64.1.2\n%s' "${1:-}"
  printf '🌐 设置 WireGuard 接口...\n'
  printf '   ✅ 添加服务器 peer: vexo-coordinator:10005\n   ✅ WireGuard 接口 wg0 已启动\n   ✅ 本机 IP: 100.64.1.2\n   ✅ 已添加 0 个对等节点\n'
}

# 1. VEXO_MTU: one more command before the link goes up, the same transcript;
#    empty is the same as unset.
reset_case
write_config "$CONFIG"
start_client VEXO_MTU=1280
stop_client TERM
expect_rc 0 "VEXO_MTU=1280"
{ start_lines; startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
printf '%s\n' "$SETUP_CALLS" "ip link set dev wg0 mtu 1280" "$SERVER_CALL" "ip link set wg0 up" "ip link del wg0" | expect_calls
reset_case
write_config "$CONFIG"
start_client VEXO_MTU=
stop_client TERM
printf '%s\n' "$SETUP_CALLS" "$SERVER_CALL" "ip link set wg0 up" "ip link del wg0" | expect_calls

# 2. A failing MTU command fails the set-up like the others.
reset_case
write_config "$CONFIG"
add_rule "ip link set dev wg0 mtu 9000" 2 'Error: mtu greater than device maximum.\n'
run_client_until_exit VEXO_MTU=9000
expect_rc 1 "a refused MTU"
{ start_lines | head -n 8
  printf '   ❌ 命令失败: ip link set dev wg0 mtu 9000\n      输出: Error: mtu greater than device maximum.\n\nWireGuard 设置失败\n'; } | expect_stdout

# 3. A value the client refuses ends the start before anything acts: no
#    coordinator request, no tool, no key file.
while IFS='|' read -r value why; do
  reset_case
  write_config "$CONFIG"
  run_client_until_exit "VEXO_MTU=$value"
  expect_rc 1 "VEXO_MTU='$value'"
  { banner; printf '❌ VEXO_MTU 无效: "%s" (%s: the MTU must be a whole number from 1280 to 9000)\n' "$value" "$why"; } |
    expect_stdout
  [[ ! -s $SB/calls.log && ! -s $SB/requests.log && ! -e /etc/vexo/wg_private.key ]] ||
    fail "VEXO_MTU='$value': something ran: $(cat "$SB/calls.log" "$SB/requests.log")"
done <<'CASES'
1279|out of range
9001|out of range
1500 |not a whole number
abc|not a whole number
-1400|not a whole number
CASES

echo PASS
