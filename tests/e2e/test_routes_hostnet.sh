#!/usr/bin/env bash
# A node that advertises prefixes carries them: IPv4 forwarding on (left on at
# exit), and its own nftables table, loaded with the real `nft` in the
# sandbox's network namespace (fake `wg` and `ip`): replaced after a crash,
# gone after a stop, without masquerade when told, a line for another table
# whose forward hook drops, and a clear line without `nft`.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
command -v nft >/dev/null || skip "nft not installed (package nftables)"
install_fake_tools

loop_fixtures
s=$(script_replies "$OK_REG" "$OK_JOIN" "$(peers "")")
start_scripted "${s%\}},\"POST /api/v1/node/routes\":{\"status\":200,\"body\":\"{}\"}}"
before_iface() { printf '📝 注册节点...\n   ✅ 注册成功: %s\n🔗 加入网络: net1\n   ✅ 加入成功\n   IP 地址: 100.64.1.2\n%s\n' "$MACHINE_ID" "$1"; }
iface_lines() {
  printf '🌐 设置 WireGuard 接口...\n   ✅ 添加服务器 peer: vexo-coordinator:10005\n'
  printf '   ✅ WireGuard 接口 wg0 已启动\n   ✅ 本机 IP: 100.64.1.2\n   ✅ 已添加 0 个对等节点\n'
}
CARRY="198.51.100.0/25,203.0.113.0/24"
tables() { nft list tables | grep -c '^table inet vexo$' || true; }

# 1. Forwarding off: turned on, said once; the table holds both prefixes, the
#    drops of what is not carried or from a source nobody vouched for, the
#    accepts, the MSS clamp and the masquerade. A stop deletes the table and
#    leaves forwarding on.
echo 0 >/proc/sys/net/ipv4/ip_forward
reset_case
write_node
start_client VEXO_TEST_SETTLE_MS=0 "VEXO_ADVERTISE_ROUTES=$CARRY"
[[ $(tables) -eq 1 ]] || fail "no table inet vexo"
nft list table inet vexo >"$SB/out/table"
for want in 'elements = { 198.51.100.0/25, 203.0.113.0/24 }' \
            'iifname "wg0" ip daddr != @carried counter name "not_carried" drop' \
            'oifname "wg0" ip saddr != @carried ip saddr != 100.64.1.2 counter name "not_carried" drop' \
            'iifname "wg0" ip saddr != @sources counter name "bad_source" drop' \
            'iifname "wg0" accept' 'iifname "wg0" ip daddr @carried masquerade' \
            'maxseg size set rt mtu'; do
  grep -qF -- "$want" "$SB/out/table" || { cat "$SB/out/table"; fail "table lacks: $want"; }
done
stop_client TERM
expect_rc 0 "carrying"
{ banner; before_iface "   ✅ 通告路由: $CARRY"; iface_lines
  printf '   ✅ 已开启 IPv4 转发\n   ✅ nftables 表 inet vexo 已加载: { 198.51.100.0/25, 203.0.113.0/24 }\n'
  startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
[[ $(tables) -eq 0 ]] || fail "the table outlived the client"
[[ $(cat /proc/sys/net/ipv4/ip_forward) == 1 ]] || fail "forwarding turned off at exit"

# 2. Killed: the table stays; the next start replaces it (one table, the new
#    prefixes only), says nothing of forwarding (already on), and, with
#    VEXO_ROUTES_SNAT=0, masquerades nothing. Another table's forward hook
#    that drops is said.
reset_case
write_node
start_client VEXO_TEST_SETTLE_MS=0 "VEXO_ADVERTISE_ROUTES=$CARRY"
kill -KILL "$CLIENT_PID"
wait "$CLIENT_PID" || true
[[ $(tables) -eq 1 ]] || fail "the killed client's table is gone"
nft -f - <<'NFT'
table ip hostfw {
  chain hostforward { type filter hook forward priority filter; policy drop; }
}
NFT
reset_case
write_node
start_client VEXO_TEST_SETTLE_MS=0 VEXO_ADVERTISE_ROUTES=203.0.113.0/24 VEXO_ROUTES_SNAT=0
[[ $(tables) -eq 1 ]] || fail "$(tables) tables after a restart"
nft list table inet vexo >"$SB/out/table"
grep -qF '198.51.100.0/25' "$SB/out/table" && fail "the stale table's prefix survived"
grep -qF 'masquerade' "$SB/out/table" && fail "masquerade with VEXO_ROUTES_SNAT=0"
stop_client INT
{ banner; before_iface "   ✅ 通告路由: 203.0.113.0/24"; iface_lines
  printf '   ✅ nftables 表 inet vexo 已加载: { 203.0.113.0/24 }\n'
  printf '   ⚠️  nftables 表 ip hostfw 的 forward 链默认丢弃: 本节点转发的流量须经它放行\n'
  startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
nft delete table ip hostfw

# 3. No nft: said, nothing advertised (the coordinator hears an empty list),
#    the node runs.
reset_case
write_node
start_client VEXO_TEST_SETTLE_MS=0 "VEXO_ADVERTISE_ROUTES=$CARRY" "PATH=$SB/bin"
stop_client TERM
{ banner; before_iface "⚠️  未安装 nftables (nft): 本节点不转发路由，不通告任何路由"$'\n''   ✅ 通告路由: (无)'; iface_lines
  startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
expect_request POST /api/v1/node/routes "{\"network_id\":\"net1\",\"node_id\":\"$MACHINE_ID\",\"routes\":[]}"
echo "PASS"
