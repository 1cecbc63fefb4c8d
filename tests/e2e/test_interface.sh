#!/usr/bin/env bash
# Interface bring-up, peer installation and teardown with fake `wg` and `ip`:
# the exact command lines in order, the exact transcript, every failure path.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools

K2=3unbQAye1D35fYeMjxn9MByL3yUtl1NE7BJSGEgdXBM=
K3=ZoXOG30RJKn0MJd1CgPiTRKBz5kdQ3GvtnZFgTsZOnA=
K4=Q4V4cQxd10s1hE+uEbPsyT1u6Lnkf3Ehf9Zqswm/8iQ=
OK_REG='{"success":true}'
OK_JOIN='{"success":true,"ip_assigned":"100.64.1.2","cidr":"100.64.1.0/24"}'
PEERS='{"success":true,"peers":[
 {"node_id":"'$MACHINE_ID'","public_key":"'$K3'","ip":"100.64.1.2","endpoint":"192.0.2.2:51820"},
 {"node_id":"n2","public_key":"'$K2'","ip":"100.64.1.3","endpoint":"198.51.100.3:51820"},
 {"node_id":"n3","ip":"100.64.1.4","endpoint":"198.51.100.4:51820"},
 {"node_id":"n5","public_key":"'$K3'","ip":null},
 {"node_id":"n4","public_key":"'$K4'","ip":"100.64.1.5","endpoint":"vexo-coordinator:10005"}]}'
start_scripted "$(script_replies "$OK_REG" "$OK_JOIN" "$PEERS")"
CONFIG='{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'

head_lines() {
  banner
  printf '📝 注册节点...\n   ✅ 注册成功: %s\n' "$MACHINE_ID"
  printf '🔗 加入网络: net1\n   ✅ 加入成功\n   IP 地址: 100.64.1.2\n'
  printf '🌐 设置 WireGuard 接口...\n'
}
SETUP_CALLS="ip link del wg0
ip link add dev wg0 type wireguard
wg set wg0 private-key /etc/vexo/wg_private.key
wg set wg0 listen-port 51820
ip addr add dev wg0 100.64.1.2/24"
SERVER_CALL="wg set wg0 peer $SERVER_PUB allowed-ips 0.0.0.0/0 endpoint vexo-coordinator:10005 persistent-keepalive 5"
PEER_CALLS="wg set wg0 peer $K2 allowed-ips 100.64.1.3/32 endpoint 198.51.100.3:51820 persistent-keepalive 5
wg set wg0 peer $K4 allowed-ips 100.64.1.5/32 persistent-keepalive 5"

# 1. A full start: own entry and incomplete entries skipped silently, the
#    server's own endpoint left out, two peers counted; SIGTERM deletes wg0.
reset_case
write_config "$CONFIG"
mkdir -p /etc/vexo && printf 'old\n' >/etc/vexo/wg_private.key && chmod 0644 /etc/vexo/wg_private.key
start_client
stop_client TERM
[[ $RC -eq 0 ]] || fail "status $RC"
{ head_lines
  printf '   ✅ 添加服务器 peer: vexo-coordinator:10005\n   ✅ WireGuard 接口 wg0 已启动\n   ✅ 本机 IP: 100.64.1.2\n   ✅ 已添加 2 个对等节点\n'
  startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
printf '%s\n' "$SETUP_CALLS" "$SERVER_CALL" "$PEER_CALLS" "ip link set wg0 up" "ip link del wg0" | expect_calls
[[ $(cat /etc/vexo/wg_private.key) == "$FAKE_PRIV" ]] || fail "key file not rewritten"
[[ $(stat -c %a /etc/vexo/wg_private.key) == 600 ]] || fail "key file left readable: $(stat -c %a /etc/vexo/wg_private.key)"

# 2. Each set-up command failing in turn: its line, its output as captured,
#    the fatal line, status 1, nothing undone and no peer installed.
i=0
while IFS= read -r cmd; do
  i=$((i + 1))
  [[ $i -eq 1 ]] && continue  # the leftover removal is quiet
  reset_case
  write_config "$CONFIG"
  add_rule "$cmd" 2 'Error: failure number '$i'.\n'
  run_client_until_exit
  [[ $RC -eq 1 ]] || fail "status $RC when '$cmd' fails"
  { head_lines; printf '   ❌ 命令失败: %s\n      输出: Error: failure number %d.\n\nWireGuard 设置失败\n' "$cmd" "$i"; } | expect_stdout
  head -n "$i" <<<"$SETUP_CALLS" | expect_calls
done <<<"$SETUP_CALLS"

# 3. The link refusing to come up.
reset_case
write_config "$CONFIG"
add_rule "ip link set wg0 up" 1 'RTNETLINK answers: no\n'
run_client_until_exit
[[ $RC -eq 1 ]] || fail "status $RC when link up fails"
{ head_lines
  printf '   ✅ 添加服务器 peer: vexo-coordinator:10005\n   ❌ 启动接口失败: RTNETLINK answers: no\n\nWireGuard 设置失败\n'; } | expect_stdout
[[ $(tail -1 "$SB/calls.log") == "ip link set wg0 up" ]] || fail "something ran after the failed link up"

# 4. The server peer and one coordinator peer failing: warnings, the rest goes
#    on, the failed peer is not counted. An entry whose address would claim
#    more than its own /32 is refused before it reaches `wg`.
reset_case
write_config "$CONFIG"
set_replies "$OK_REG" "$OK_JOIN" '{"success":true,"peers":[
 {"node_id":"n2","public_key":"'$K2'","ip":"100.64.1.3"},
 {"node_id":"n6","public_key":"'$K3'","ip":"100.64.0.5/32,0.0.0.0/0"},
 {"node_id":"n4","public_key":"'$K4'","ip":"100.64.1.5","endpoint":"198.51.100.5:51820"}]}'
add_rule "wg set wg0 peer $SERVER_PUB *" 1 'bad server\n'
add_rule "wg set wg0 peer $K2 *" 1 'bad peer\n'
start_client
stop_client INT
[[ $RC -eq 0 ]] || fail "status $RC"
{ head_lines
  printf '   ⚠️  添加服务器 peer 失败: bad server\n\n'
  printf '   ⚠️  添加 peer 100.64.1.3 失败: bad peer\n\n'
  printf '   ⚠️  添加 peer 100.64.0.5/32,0.0.0.0/0 失败: invalid peer address "100.64.0.5/32,0.0.0.0/0": not a plain IPv4 address\n'
  printf '   ✅ WireGuard 接口 wg0 已启动\n   ✅ 本机 IP: 100.64.1.2\n   ✅ 已添加 1 个对等节点\n'
  startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
grep -q '0.0.0.0/0,\|/32,0' "$SB/calls.log" && fail "the bad entry reached wg"

# 5. `ip` missing from PATH: the quiet removal fails without a word, the first
#    command fails with an empty output line.
reset_case
write_config "$CONFIG"
mkdir -p "$SB/wg-only" && cp "$SB/bin/wg" "$SB/wg-only/wg"
run_client_until_exit PATH="$SB/wg-only"
[[ $RC -eq 1 ]] || fail "status $RC without ip"
{ head_lines; printf '   ❌ 命令失败: ip link add dev wg0 type wireguard\n      输出: \nWireGuard 设置失败\n'; } | expect_stdout

# 6. `wg` missing at the interface stage (the key pair exists already).
reset_case
write_config "$CONFIG"
mkdir -p "$SB/ip-only" && cp "$SB/bin/ip" "$SB/ip-only/ip"
run_client_until_exit PATH="$SB/ip-only"
expect_rc 1 "without wg"
{ head_lines; printf '❌ 未安装 wireguard-tools\nWireGuard 设置失败\n'; } | expect_stdout

# 7. A userspace WireGuard program replaces `ip link add`; its failure names it.
reset_case
write_config "$CONFIG"
set_replies "$OK_REG" "$OK_JOIN" '{"success":true,"peers":[]}'
cp "$SB/bin/ip" "$SB/bin/wireguard-go" && sed -i 's/^line="ip /line="wireguard-go /' "$SB/bin/wireguard-go"
add_rule "wireguard-go wg0" 1 'cannot create tun\n'
run_client_until_exit VEXO_WG_USERSPACE=wireguard-go
expect_rc 1 "failing userspace program"
{ head_lines; printf '   ❌ 命令失败: wireguard-go wg0\n      输出: cannot create tun\n\nWireGuard 设置失败\n'; } | expect_stdout
printf 'ip link del wg0\nwireguard-go wg0\n' | expect_calls
reset_case
write_config "$CONFIG"
start_client VEXO_WG_USERSPACE=wireguard-go
stop_client TERM
expect_rc 0 "userspace program, SIGTERM"
[[ $(sed -n 2p "$SB/calls.log") == "wireguard-go wg0" && $(tail -1 "$SB/calls.log") == "ip link del wg0" ]] ||
  fail "userspace calls: $(cat "$SB/calls.log")"

# 8. A thousand peers install in one start and are all counted.
reset_case
write_config "$CONFIG"
{
  printf '{"success":true,"peers":['
  for ((n = 1; n <= 1000; n++)); do
    ((n > 1)) && printf ','
    printf '{"node_id":"n%d","public_key":"A%041dA=","ip":"100.65.%d.%d","endpoint":"198.51.100.%d:51820"}' \
      "$n" "$n" $((n / 250)) $((n % 250 + 1)) $((n % 250 + 1))
  done
  printf ']}'
} >"$SB/peers1000.json"
set_replies "$OK_REG" "$OK_JOIN" "$(cat "$SB/peers1000.json")"
start_client
stop_client TERM
expect_rc 0 "1000 peers, SIGTERM"
grep -qx '   ✅ 已添加 1000 个对等节点' "$SB/out/stdout" || fail "not all 1000 peers counted: $(grep 已添加 "$SB/out/stdout")"

echo PASS
