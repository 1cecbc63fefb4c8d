#!/usr/bin/env bash
# Site to site, the client's side, with fake `wg` and `ip` and a scripted
# coordinator: what a node advertises (the request, each kind of answer, a
# prefix it may not carry), and what a node that accepts routes installs,
# refuses, moves between two routers and withdraws, command by command.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools
CLIENT=$CLIENT_TESTING

loop_fixtures
K3=GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0=
# replies_with_routes PEERS ROUTES_REPLY: the loop fixtures' script, with a
# reply item (JSON) for POST /node/routes.
replies_with_routes() {
  local s
  s=$(script_replies "$OK_REG" "$OK_JOIN" "$1")
  printf '%s,"POST /api/v1/node/routes":%s}' "${s%\}}" "$2"
}
routes_reply() { printf '{"status":200,"body":%s}' "$(json_str "$1")"; }
join_lines() { printf '📝 注册节点...\n   ✅ 注册成功: %s\n🔗 加入网络: net1\n   ✅ 加入成功\n   IP 地址: 100.64.1.2\n' "$MACHINE_ID"; }
iface_lines() {  # PEERCOUNT [LINES BEFORE THE INTERFACE IS UP]
  printf '🌐 设置 WireGuard 接口...\n   ✅ 添加服务器 peer: vexo-coordinator:10005\n%s' "${2:-}"
  printf '   ✅ WireGuard 接口 wg0 已启动\n   ✅ 本机 IP: 100.64.1.2\n   ✅ 已添加 %d 个对等节点\n' "$1"
}
start_scripted "$(replies_with_routes "$(peers "")" "$(routes_reply '{"success":true}')")"

# 1. Advertising: the request after the join, compact, keys ascending, the
#    prefixes in the order given; one line for each kind of answer. (What
#    carrying does to the host: test_routes_hostnet.sh.)
command -v nft >/dev/null || skip "nft not installed (package nftables)"
echo 1 >/proc/sys/net/ipv4/ip_forward
for case in ok refused silent empty; do
  reset_case
  write_node
  setting="198.51.100.0/25, 203.0.113.0/24"
  case $case in
    ok) reply=$(routes_reply '{"success":true}'); said='   ✅ 通告路由: 198.51.100.0/25,203.0.113.0/24' ;;
    refused) reply=$(routes_reply '{"success":false,"message":"not yours"}'); said='⚠️  通告路由失败: not yours' ;;
    silent) reply='{"close":true}'; said="⚠️  通告路由请求失败: " ;;
    empty) setting=""; reply=$(routes_reply '{"success":true}'); said='   ✅ 通告路由: (无)' ;;
  esac
  printf '%s' "$(replies_with_routes "$(peers "")" "$reply")" >"$SB/replies.json"
  start_client VEXO_TEST_SETTLE_MS=0 "VEXO_ADVERTISE_ROUTES=$setting"
  stop_client TERM
  expect_rc 0 "advertising ($case)"
  if [[ $case == silent ]]; then
    grep -q '^⚠️  通告路由请求失败: .' "$SB/out/stdout" || fail "no line for a failed request: $(cat "$SB/out/stdout")"
    sed -i 's/^\(⚠️  通告路由请求失败: \).*/\1/' "$SB/out/stdout"
  fi
  carried=
  [[ $case != empty ]] && carried='   ✅ nftables 表 inet vexo 已加载: { 198.51.100.0/25, 203.0.113.0/24 }'$'\n'
  { banner; join_lines; printf '%s\n' "$said"; iface_lines 0; printf '%s' "$carried"; startup_tail 100.64.1.2 wg0
    cleanup_lines; } | expect_stdout
  want='"198.51.100.0/25","203.0.113.0/24"'
  [[ $case == empty ]] && want=
  expect_request POST /api/v1/node/routes "{\"network_id\":\"net1\",\"node_id\":\"$MACHINE_ID\",\"routes\":[$want]}"
done

# 2. A prefix the node may not carry ends the start before the interface is
#    touched, and is not advertised.
for bad in "198.51.100.1/25|host bits set (the network is 198.51.100.0/25)" \
           "0.0.0.0/0|the default route 0.0.0.0/0" \
           "100.64.0.0/16|overlaps the overlay network 100.64.1.0/24" \
           "127.0.0.0/8|covers the coordinator or the hub at 127.0.0.1" \
           "198.51.100.0/25,lan|not an IPv4 prefix (ADDRESS/LENGTH)"; do
  prefix=${bad%%|*} why=${bad#*|}
  shown=$prefix
  [[ $prefix == *,lan ]] && shown=lan
  reset_case
  write_node
  run_client_until_exit VEXO_TEST_SETTLE_MS=0 "VEXO_ADVERTISE_ROUTES=$prefix"
  expect_rc 1 "advertising $prefix"
  { banner; join_lines; printf '❌ VEXO_ADVERTISE_ROUTES 无效: "%s": %s\n' "$shown" "$why"; } | expect_stdout
  grep -q '^ip link' "$SB/calls.log" && fail "the interface was touched for $prefix"
  grep -qF '/node/routes' "$SB/requests.log" && fail "$prefix was advertised"
done

# 3. Accepting: n2 and n3 both carry 198.51.100.128/25 (n2, the lower node id,
#    gets it), n3 also 203.0.113.0/24; the rest of n2's list is refused, one
#    line each. Routes into the interface once it is up.
#    This host's own LAN (an address on lo here) is never taken over.
/usr/sbin/ip addr add 192.0.2.77/28 dev lo
ROUTES2='["198.51.100.128/25","0.0.0.0/0",7,"100.64.1.128/25","127.0.0.0/16","198.51.100.0/24","192.0.2.72/29","192.0.2.64/30"]'
P2R='{"node_id":"n2","public_key":"'$K2'","ip":"100.64.1.3","endpoint":"198.51.100.3:51820","routes":'$ROUTES2'}'
P3R='{"node_id":"n3","public_key":"'$K3'","ip":"100.64.1.4","routes":["203.0.113.0/24","198.51.100.128/25"]}'
P3W='{"node_id":"n3","public_key":"'$K3'","ip":"100.64.1.4","routes":["198.51.100.128/25"]}'
reset_case
write_node
printf '%s' "$(replies_with_routes "$(peers "$P2R,$P3R")" "$(routes_reply '{}')")" >"$SB/replies.json"
start_client VEXO_TEST_SETTLE_MS=0 VEXO_TEST_REFRESH_MS=600000 VEXO_ACCEPT_ROUTES=1
refusals=$(cat <<'OUT'
   ⚠️  拒绝 peer 100.64.1.3 的路由 0.0.0.0/0: the default route 0.0.0.0/0
   ⚠️  拒绝 peer 100.64.1.3 的路由 7: not a text
   ⚠️  拒绝 peer 100.64.1.3 的路由 100.64.1.128/25: overlaps the overlay network 100.64.1.0/24
   ⚠️  拒绝 peer 100.64.1.3 的路由 127.0.0.0/16: covers the coordinator or the hub at 127.0.0.1
   ⚠️  拒绝 peer 100.64.1.3 的路由 198.51.100.0/24: covers the endpoint 198.51.100.3 of a peer
   ⚠️  拒绝 peer 100.64.1.3 的路由 192.0.2.72/29: covers 192.0.2.77, an address of this host
   ⚠️  拒绝 peer 100.64.1.3 的路由 192.0.2.64/30: overlaps 192.0.2.64/28, a network connected here
OUT
)
{ banner; join_lines; iface_lines 2 "$refusals"$'\n'; startup_tail 100.64.1.2 wg0; } | expect_stdout
grep -v '^wg show' "$SB/calls.log" | awk -v k="peer $SERVER_PUB" 'f; index($0, k) { f = 1 }' >"$SB/out/calls"
diff -u - "$SB/out/calls" <<OUT || fail "accepting: commands differ"
wg set wg0 peer $K2 allowed-ips 100.64.1.3/32,198.51.100.128/25 endpoint 198.51.100.3:51820 persistent-keepalive 5
wg set wg0 peer $K3 allowed-ips 100.64.1.4/32,203.0.113.0/24 persistent-keepalive 5
ip link set wg0 up
ip -force -batch -
ip route replace 198.51.100.128/25 dev wg0
ip route replace 203.0.113.0/24 dev wg0
OUT
# Operators see it: per peer installed and refused prefixes, and the metrics.
for want in '"routes": ["198.51.100.128/25"], "refused_routes": [{"prefix": "0.0.0.0/0", "reason": "the default route 0.0.0.0/0"}' \
            '"routes": ["203.0.113.0/24"]}' '"routes": {"advertised": [], "accepting": true, "forwarding": true}'; do
  grep -qF -- "$want" /run/vexo/status.json /run/vexo/status-peers.json ||
    { cat /run/vexo/status.json /run/vexo/status-peers.json; fail "status lacks: $want"; }
done
stop_client TERM
expect_rc 0 "accepting"

# 3b. The routes go into the interface in one `ip -batch`; when that fails,
#     each on its own, and the one that fails is named.
reset_case
write_node
add_rule "ip -force -batch -" 1 "Command failed -:2\n"
add_rule "ip route replace 203.0.113.0/24 dev wg0" 2 "RTNETLINK answers: Invalid argument\n"
printf '%s' "$(replies_with_routes "$(peers "$P3R")" "$(routes_reply '{}')")" >"$SB/replies.json"
start_client VEXO_TEST_SETTLE_MS=0 VEXO_TEST_REFRESH_MS=600000 VEXO_ACCEPT_ROUTES=1
stop_client TERM
expect_rc 0 "a failed batch"
grep -qxF "   ⚠️  设置路由 203.0.113.0/24 失败: RTNETLINK answers: Invalid argument" "$SB/out/stdout" ||
  fail "a failed batch: $(cat "$SB/out/stdout")"
grep -c '^ip route replace 198.51.100.128/25 dev wg0$' "$SB/calls.log" | grep -qx 2 ||
  fail "a failed batch: not tried on its own: $(grep '^ip' "$SB/calls.log")"

# 4. Refreshes: n3 withdraws 203.0.113.0/24 (gone from the interface and the
#    routes), then n2 leaves and the shared prefix moves to n3. Refusals are
#    said once, not at every refresh.
reset_case
write_node
printf '%s' "$(replies_with_routes "$(peers "$P2R,$P3R")" "$(routes_reply '{}')")" >"$SB/replies.json"
start_client VEXO_TEST_SETTLE_MS=0 VEXO_TEST_REFRESH_MS=300 VEXO_ACCEPT_ROUTES=1
: >"$SB/calls.log"
printf '%s' "$(replies_with_routes "$(peers "$P2R,$P3W")" "$(routes_reply '{}')")" >"$SB/replies.json"
for _ in $(seq 100); do grep -q '^ip route del' "$SB/calls.log" && break; sleep 0.05; done
printf '%s' "$(replies_with_routes "$(peers "$P3W")" "$(routes_reply '{}')")" >"$SB/replies.json"
wait_for_line "🔄 对等节点已更新: +0 ~0 -1" "$SB/out/stdout"
stop_client TERM
grep -v '^wg show' "$SB/calls.log" >"$SB/out/calls"
diff -u - "$SB/out/calls" <<OUT || fail "refresh: commands differ"
wg set wg0 peer $K3 allowed-ips 100.64.1.4/32
ip route del 203.0.113.0/24 dev wg0
wg set wg0 peer $K3 allowed-ips 100.64.1.4/32,198.51.100.128/25
wg set wg0 peer $K2 remove
ip link del wg0
OUT
[[ $(grep -c '拒绝 peer' "$SB/out/stdout") -eq 7 ]] || fail "refusals said again: $(cat "$SB/out/stdout")"

# 5. Without VEXO_ACCEPT_ROUTES the same list installs plain /32s and no route.
reset_case
write_node
printf '%s' "$(replies_with_routes "$(peers "$P2R,$P3R")" "$(routes_reply '{}')")" >"$SB/replies.json"
start_client VEXO_TEST_SETTLE_MS=0
stop_client TERM
{ banner; join_lines; iface_lines 2; startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
grep -qF ',' "$SB/calls.log" && fail "prefixes installed without VEXO_ACCEPT_ROUTES: $(cat "$SB/calls.log")"
grep -q '^ip route' "$SB/calls.log" && fail "a route without VEXO_ACCEPT_ROUTES"
grep -qF '/node/routes' "$SB/requests.log" && fail "advertised without VEXO_ADVERTISE_ROUTES"
echo "PASS"
