#!/usr/bin/env bash
# Key pair, registration and join: exact transcripts of the built client
# against a scripted coordinator, with fake `wg` and `ip`.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools

OK_REG='{"success":true,"message":"registered"}'
OK_JOIN='{"success":true,"ip_assigned":"100.64.1.2","cidr":"100.64.1.0/24"}'
NO_PEERS='{"success":true,"peers":[]}'
start_scripted "$(script_replies "$OK_REG" "$OK_JOIN" "$NO_PEERS")"

keys_lines() {
  printf '🔑 生成 WireGuard 密钥对...\n   ✅ 密钥对生成成功\n   公钥: %s...\n' "${FAKE_PUB:0:20}"
}
register_ok() { printf '📝 注册节点...\n   ✅ 注册成功: %s\n' "$MACHINE_ID"; }
join_ok() { printf '🔗 加入网络: %s\n   ✅ 加入成功\n   IP 地址: %s\n' "$1" "$2"; }
interface_ok() {  # IFACE IP
  printf '🌐 设置 WireGuard 接口...\n   ✅ 添加服务器 peer: vexo-coordinator:10005\n'
  printf '   ✅ WireGuard 接口 %s 已启动\n   ✅ 本机 IP: %s\n   ✅ 已添加 0 个对等节点\n' "$1" "$2"
}

# 1. First start: keys generated and saved before registration, join saves
#    the address, the interface comes up, SIGTERM cleans up.
reset_case
write_config '{"api_key":"demo-key","node_name":"edge1","network_id":"net1","extra":[1,2]}'
start_client
stop_client TERM
[[ $RC -eq 0 ]] || fail "status $RC after SIGTERM"
{ banner; keys_lines; register_ok; join_ok net1 100.64.1.2; interface_ok wg0 100.64.1.2
  startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
want_config=$(printf '{\n  "api_key": "demo-key",\n  "user_id": "",\n  "node_name": "edge1",\n  "network_id": "net1",\n  "wg_private_key": "%s",\n  "wg_public_key": "%s",\n  "assigned_ip": "100.64.1.2"\n}' "$FAKE_PRIV" "$FAKE_PUB")
[[ $(cat /etc/vexo/client.json; echo x) == "${want_config}x" ]] || { cat /etc/vexo/client.json; fail "saved config differs"; }
[[ $(stat -c %a /etc/vexo/client.json) == 600 ]] || fail "config mode $(stat -c %a /etc/vexo/client.json)"
expect_request POST /api/v1/node/register "{\"api_key\":\"demo-key\",\"name\":\"edge1\",\"node_id\":\"$MACHINE_ID\",\"os\":\"debian\",\"public_key\":\"$FAKE_PUB\",\"version\":\"7.55-headless\"}"
expect_request POST /api/v1/network/join "{\"network_id\":\"net1\",\"node_id\":\"$MACHINE_ID\",\"public_key\":\"$FAKE_PUB\"}"
grep -q '"content_type":"application/json"' "$SB/requests.log" || fail "POST without the JSON content type"
grep -qF -- "$FAKE_PRIV" "$SB/calls.log" && fail "the private key appeared on a command line"
[[ $(head -2 "$SB/calls.log") == $'wg genkey\nwg pubkey' ]] || fail "keys not made first: $(cat "$SB/calls.log")"
[[ $(cat /etc/vexo/wg_private.key) == "$FAKE_PRIV" ]] || fail "key file content"
[[ $(stat -c %a /etc/vexo/wg_private.key) == 600 ]] || fail "key file mode"

# 2. A present private key is used as it is: no `wg` before the interface, an
#    empty public key is sent empty. A refused registration still joins.
reset_case
write_config '{"network_id":"net1","wg_private_key":"'"$FAKE_PRIV"'"}'
set_replies '{"success":false}' "$OK_JOIN" "$NO_PEERS"
start_client
stop_client INT
[[ $RC -eq 0 ]] || fail "status $RC after SIGINT"
{ banner; printf '📝 注册节点...\n⚠️  注册失败: <nil>\n'; join_ok net1 100.64.1.2; interface_ok wg0 100.64.1.2
  startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
grep -q '^wg genkey' "$SB/calls.log" && fail "wg genkey ran with a key present"
expect_request POST /api/v1/network/join "{\"network_id\":\"net1\",\"node_id\":\"$MACHINE_ID\",\"public_key\":\"\"}"

# 3. Replies that are not refusals: success as the text "false", no success at
#    all, a non-JSON registration reply. gateway and a list-valued dns print in
#    their default text form; a relay cidr names the interface vexo-relay.
reset_case
write_config '{"network_id":"relay","wg_private_key":"x","wg_public_key":"y"}'
set_replies 'not json at all' '{"success":"false","ip_assigned":"192.168.80.7","cidr":"192.168.80.0/24","gateway":"192.168.80.1","dns":["1.1.1.1",8.8e6,null]}' "$NO_PEERS"
start_client
stop_client TERM
expect_rc 0 "relay network, SIGTERM"
{ banner; register_ok; join_ok relay 192.168.80.7; printf '   网关: 192.168.80.1\n   DNS: [1.1.1.1 8.8e+06 <nil>]\n'
  interface_ok vexo-relay 192.168.80.7; startup_tail 192.168.80.7 vexo-relay; cleanup_lines; } | expect_stdout
[[ $(tail -1 "$SB/calls.log") == "ip link del vexo-relay" ]] || fail "cleanup did not delete vexo-relay"

# 4. A refused join ends the start-up: status 1, nothing saved, no interface.
reset_case
write_config '{"network_id":"net9","wg_private_key":"x"}'
set_replies "$OK_REG" '{"success":false,"message":{"code":7,"why":"unknown network"}}' "$NO_PEERS"
run_client_until_exit
[[ $RC -eq 1 ]] || fail "status $RC after a refused join"
{ banner; register_ok; printf '🔗 加入网络: net9\n❌ 加入网络失败: map[code:7 why:unknown network]\n'; } | expect_stdout
[[ $(cat /etc/vexo/client.json) == '{"network_id":"net9","wg_private_key":"x"}' ]] || fail "config changed"
[[ ! -s $SB/calls.log ]] || fail "a tool ran: $(cat "$SB/calls.log")"

# 5. A join that is not refused but assigns no address fails the same way.
for reply in '{"success":true}' '' '{"success":true,"ip_assigned":5}'; do
  reset_case
  write_config '{"network_id":"net1","wg_private_key":"x"}'
  set_replies "$OK_REG" "$reply" "$NO_PEERS"
  run_client_until_exit
  [[ $RC -eq 1 ]] || fail "status $RC for join reply '$reply'"
  grep -q '^❌ 加入网络失败: ' "$SB/out/stdout" || fail "no failure line for join reply '$reply'"
  [[ ! -s $SB/calls.log ]] || fail "a tool ran"
done

# 6. Unreachable coordinator: both failure lines, status 1, no interface command.
reset_case
write_config '{"network_id":"net1","wg_private_key":"x"}'
printf '127.0.0.1 localhost\n192.0.2.1 vexo-coordinator\n' >/etc/hosts  # nothing answers there
/usr/sbin/ip route add unreachable 192.0.2.1/32
run_client_until_exit
[[ $RC -eq 1 ]] || fail "status $RC with the coordinator unreachable"
mapfile -t lines <"$SB/out/stdout"
[[ ${lines[2]} == "📝 注册节点..." && ${lines[3]} == '❌ 注册请求失败: Post "'"$COORD_URL"'/api/v1/node/register": '?* ]] || fail "registration lines: ${lines[*]:2:2}"
[[ ${lines[4]} == "🔗 加入网络: net1" && ${lines[5]} == '❌ 加入网络请求失败: Post "'"$COORD_URL"'/api/v1/network/join": '?* ]] || fail "join lines: ${lines[*]:4:2}"
[[ ${#lines[@]} -eq 6 ]] || fail "extra lines after the join failure"
[[ ! -s $SB/calls.log ]] || fail "a tool ran"
printf '127.0.0.1 localhost\n127.0.0.1 vexo-coordinator\n' >/etc/hosts

# 7. `wg` missing from PATH: the install hints, then the fatal line.
reset_case
write_config '{"network_id":"net1"}'
run_client_until_exit PATH=/nonexistent
{ banner; printf '🔑 生成 WireGuard 密钥对...\n❌ 未安装 wireguard-tools\n   Debian/Ubuntu: sudo apt install wireguard-tools\n   CentOS/RHEL:   sudo yum install wireguard-tools\n无法生成 WireGuard 密钥\n'; } | expect_stdout
[[ $RC -eq 1 ]] || fail "status $RC without wg"
[[ ! -s $SB/requests.log ]] || fail "registered without keys"

# 8. `wg genkey` or `wg pubkey` failing: the error, nothing saved.
for which in genkey pubkey; do
  reset_case
  write_config '{"network_id":"net1"}'
  add_rule "wg $which" 3 'some error text\n'
  run_client_until_exit
  [[ $RC -eq 1 ]] || fail "status $RC when wg $which fails"
  label=$([[ $which == genkey ]] && echo 生成私钥失败 || echo 生成公钥失败)
  { banner; printf '🔑 生成 WireGuard 密钥对...\n❌ %s: exit status 3\n无法生成 WireGuard 密钥\n' "$label"; } | expect_stdout
  [[ $(cat /etc/vexo/client.json) == '{"network_id":"net1"}' ]] || fail "config saved after wg $which failed"
done

# 9. With the real `wg`, both keys are 44-character base64 texts and belong
#    together.
reset_case
write_config '{"network_id":"net1"}'
set_replies "$OK_REG" "$OK_JOIN" "$NO_PEERS"
rm -f "$SB/bin/wg"; ln -s /usr/bin/wg "$SB/bin/wg"
run_client_until_exit  # the interface stage fails: `ip` is still the fake
expect_rc 1 "real wg with the fake ip"
grep -qx '✅ 客户端启动完成' "$SB/out/stdout" && fail "started with no real interface"
install_fake_tools
priv=$(grep -o '"wg_private_key": "[^"]*"' /etc/vexo/client.json | cut -d'"' -f4)
pub=$(grep -o '"wg_public_key": "[^"]*"' /etc/vexo/client.json | cut -d'"' -f4)
[[ $priv =~ ^[A-Za-z0-9+/]{43}=$ && $pub =~ ^[A-Za-z0-9+/]{43}=$ ]] || fail "keys not base64: $priv / $pub"
[[ $(printf '%s\n' "$priv" | /usr/bin/wg pubkey) == "$pub" ]] || fail "the public key does not match the private key"

echo PASS
