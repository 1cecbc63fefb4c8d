#!/usr/bin/env bash
# VEXO_POLICY at start, with the real `nft` in the sandbox's network namespace
# and fake `wg` and `ip`: a policy that cannot be put in force ends the start
# with status 1 and one line naming the file and the first fault, before any
# tool touches the interface; a good one is in force before the interface
# lines, on a node that carries nothing too, and goes at cleanup. Two
# instances each have a table of their own, with their own policy, and one
# killed and started again still leaves one table each.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
command -v nft >/dev/null || skip "nft not installed (package nftables)"
install_fake_tools

loop_fixtures
s=$(script_replies "$OK_REG" "$OK_JOIN" "$(peers "$P2")")
start_scripted "${s%\}},\"POST /api/v1/node/routes\":{\"status\":200,\"body\":\"{}\"}}"
joined() { printf '📝 注册节点...\n   ✅ 注册成功: %s\n🔗 加入网络: net1\n   ✅ 加入成功\n   IP 地址: 100.64.1.2\n' "$MACHINE_ID"; }
P=/etc/vexo/policy.json
tables() { nft list tables | grep -c '^table inet vexo$' || true; }
# nft_has WHAT TEXT: `nft list WHAT` (a chain, a set) holds TEXT. A listing
# may fail while a client changes its table: tried again for up to 5 s.
nft_has() {
  local i
  for ((i = 0; i < 25; i++)); do
    nft list $1 2>/dev/null | grep -qF -- "$2" && return 0
    sleep 0.2
  done
  return 1
}

# 1. Faults, each: FILE CONTENT (or @dir / @none), extra settings, the line
#    (ending in "...": its start). The case runs with VEXO_POLICY=$P unless
#    its settings say otherwise.
faults=(
  "@none||❌ 访问策略 $P 无效: open $P: No such file or directory"
  "@dir||❌ 访问策略 $P 无效: read $P: Is a directory"
  '{"inbound": [||❌ 访问策略 '$P' 无效: the file: not JSON: parse error at line 1, column 14: ...'
  '{"inbound": [], "outbound": []}||❌ 访问策略 '$P' 无效: the file: unknown key "outbound"'
  '{"inbound": [{"from": ["any"], "ports": ["22"]}]}||❌ 访问策略 '$P' 无效: inbound[0].ports: only with proto tcp or udp'
  '{"inbound": [{"from": ["any"]}, {"from": ["group:a b"]}]}||❌ 访问策略 '$P' 无效: inbound[1].from[0]: "group:a b" is no group name (1 to 64 letters, digits, '"'-', '_', '.'"')'
  '{"inbound": [{"from": ["any"], "to": ["198.51.100.200"]}]}|VEXO_ADVERTISE_ROUTES=198.51.100.0/25|❌ 访问策略 '$P' 无效: inbound[0].to[0]: "198.51.100.200" is not inside a prefix this node advertises'
  '{"inbound": []}|VEXO_POLICY=|❌ 访问策略无效: VEXO_POLICY 为空'
  "{\"inbound\": []}|PATH=$SB/bin|❌ 已设置 VEXO_POLICY，但未安装 nftables (nft): 访问策略无法生效，不启动"
)
for f in "${faults[@]}"; do
  IFS='|' read -r content extra line <<<"$f"
  reset_case
  write_node
  case $content in
    @none) ;;
    @dir) mkdir -p "$P" ;;
    *) printf '%s' "$content" >"$P" ;;
  esac
  run_client_until_exit VEXO_TEST_SETTLE_MS=0 "VEXO_POLICY=$P" $extra
  expect_rc 1 "policy fault: $line"
  last=$(tail -n 1 "$SB/out/stdout")
  [[ $line == *... ]] && last=${last:0:${#line}-3}... 
  [[ $last == "$line" ]] || { cat "$SB/out/stdout"; fail "want the last line: $line"; }
  [[ ! -s $SB/calls.log ]] || { cat "$SB/calls.log"; fail "a tool ran before the fault was said: $line"; }
  [[ $(tables) -eq 0 ]] || fail "a table was left by: $line"
  if grep -q 'node/routes' "$SB/requests.log"; then fail "routes were advertised before the fault: $line"; fi
done

# 2. A good policy on a node that carries nothing: in force before the
#    interface, the table drops what nothing allows, the stop deletes it.
reset_case
write_node
printf '%s' '{"inbound": [{"from": ["node:n2"], "proto": "tcp", "ports": ["22"]}, {"from": ["group:ops"]}]}' >"$P"
start_client VEXO_TEST_SETTLE_MS=0 "VEXO_POLICY=$P"
[[ $(tables) -eq 1 ]] || fail "no table with a policy"
nft_has "chain inet vexo inbound_self" 'ip saddr @term_0 tcp dport 22 accept' || fail "the rule is not in force: $(nft list table inet vexo)"
nft_has "set inet vexo term_0" 'elements = { 100.64.1.3 }' || fail "node:n2 is not n2's address: $(nft list set inet vexo term_0)"
stop_client TERM
expect_rc 0 "a good policy"
{ banner; joined; printf '🛡️  访问策略已生效: %s (2 条规则, nftables 表 inet vexo)\n' "$P"
  printf '🌐 设置 WireGuard 接口...\n   ✅ 添加服务器 peer: vexo-coordinator:10005\n'
  printf '   ⚠️  访问策略中的 group:ops 没有匹配任何节点\n'
  printf '   ✅ WireGuard 接口 wg0 已启动\n   ✅ 本机 IP: 100.64.1.2\n   ✅ 已添加 1 个对等节点\n'
  startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
[[ $(tables) -eq 0 ]] || fail "the table outlived the client"
# 3. Instances a and b, each in a network of its own (the scripted join
#    answers differently for each start).
instance() {  # NAME IP PORT POLICY-PORT: starts instance NAME in the background
  mkdir -p "/etc/vexo/$1"
  printf '%s' '{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}' >"/etc/vexo/$1/client.json"
  printf '{"inbound": [{"from": ["any"], "proto": "tcp", "ports": ["%s"]}]}' "$4" >"/etc/vexo/$1/policy.json"
  set_replies "$OK_REG" '{"success":true,"ip_assigned":"'$2'","cidr":"'${2%.*}'.0/24"}' "$(peers "")"
  : >"$SB/out/$1"
  env --default-signal=INT VEXO_TEST_SETTLE_MS=0 VEXO_INSTANCE="$1" VEXO_CONFIG="/etc/vexo/$1/client.json" \
    VEXO_KEY_FILE="/etc/vexo/$1/wg.key" VEXO_LISTEN_PORT="$3" VEXO_POLICY="/etc/vexo/$1/policy.json" \
    "$CLIENT" >"$SB/out/$1" 2>&1 </dev/null &
  INSTANCE_PID[$1]=$!
  wait_for_line "   按 Ctrl+C 退出" "$SB/out/$1"
}
declare -A INSTANCE_PID=()
vexo_tables() { nft list tables | grep '^table inet vexo' | sort | tr '\n' ' '; }
reset_case
instance a 100.64.1.2 51821 2201
instance b 100.64.2.2 51822 2202
[[ $(vexo_tables) == "table inet vexo-a table inet vexo-b " ]] || fail "the instances' tables: $(vexo_tables)"
for c in "a vx-a 2201" "b vx-b 2202"; do
  read -r name iface port <<<"$c"
  grep -qxF "🛡️  访问策略已生效: /etc/vexo/$name/policy.json (1 条规则, nftables 表 inet vexo-$name)" "$SB/out/$name" ||
    fail "instance $name: $(cat "$SB/out/$name")"
  nft_has "chain inet vexo-$name input" "iifname \"$iface\" jump inbound_self" || fail "vexo-$name guards another interface"
  nft_has "chain inet vexo-$name inbound_self" "tcp dport $port accept" || fail "vexo-$name lacks its own rule"
done
kill -KILL "${INSTANCE_PID[a]}"
wait "${INSTANCE_PID[a]}" || true
instance a 100.64.1.2 51821 2203
[[ $(vexo_tables) == "table inet vexo-a table inet vexo-b " ]] || fail "after a's restart: $(vexo_tables)"
nft_has "chain inet vexo-a inbound_self" "tcp dport 2203 accept" || fail "vexo-a is not the restarted one's"
nft_has "chain inet vexo-b inbound_self" "tcp dport 2202 accept" || fail "a's restart touched vexo-b"
for name in a b; do
  kill -TERM "${INSTANCE_PID[$name]}"
  wait "${INSTANCE_PID[$name]}" || fail "instance $name ended with status $?"
done
[[ -z $(vexo_tables) ]] || fail "tables left: $(vexo_tables)"
echo "PASS"
