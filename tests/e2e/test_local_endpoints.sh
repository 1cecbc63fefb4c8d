#!/usr/bin/env bash
# Local endpoints, the report (VEXO_LOCAL_ENDPOINTS=1), with fake `wg` and
# `ip`, a scripted coordinator and real links of the sandbox's own: which of
# the host's addresses go out, after the join and on a change; a coordinator
# that refuses or does not know the request (one line, then quiet); and a
# VEXO_LOCAL_ENDPOINTS_ALLOW the client refuses; and a peer whose list is
# hostile, added as a probe over its nearest usable candidate.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools
CLIENT=$CLIENT_TESTING
IP=/usr/sbin/ip

loop_fixtures
replies_with() {  # ENDPOINTS_REPLY_ITEM
  local s
  s=$(script_replies "$OK_REG" "$OK_JOIN" "$(peers "")")
  if [[ -n $1 ]]; then printf '%s,"POST /api/v1/node/endpoints":%s}' "${s%\}}" "$1"; else printf '%s' "$s"; fi
}
OK_REPORT='{"status":200,"body":"{\"success\":true}"}'
body() { printf '{"endpoints":[%s],"network_id":"net1","node_id":"%s"}' "$1" "$MACHINE_ID"; }
count() { grep -c -F -- "$1" "$2" || true; }
reports() { count '"path":"/api/v1/node/endpoints"' "$SB/requests.log"; }
wait_reports() {  # N
  local i
  for ((i = 0; i < 200; i++)); do
    (($(reports) >= $1)) && return 0
    sleep 0.05
  done
  cat "$SB/requests.log"
  fail "fewer than $1 reports"
}

# The host: a LAN link (both ends of a veth pair, named as a LAN's would be),
# a container's veth and a bridge-named link, a link-local address, a link that
# is down, and an address inside the overlay's /24.
$IP link add lan0 type veth peer name lan1
$IP link add veth7c2 type veth peer name br-5e1
$IP link add down0 type veth peer name down1
$IP addr add 192.0.2.10/24 dev lan0
$IP addr add 198.51.100.20/25 dev lan1
$IP addr add 169.254.8.8/16 dev lan1
$IP addr add 203.0.113.7/24 dev veth7c2
$IP addr add 203.0.113.8/24 dev br-5e1
$IP addr add 100.64.1.200/32 dev lan1
$IP addr add 203.0.113.99/24 dev down0
$IP link set lan0 up
$IP link set lan1 up
$IP link set veth7c2 up
$IP link set br-5e1 up
$IP link set lo up
REPORTED='"192.0.2.10:51820","198.51.100.20:51820"'

# 1. After the join, at once: the usable addresses with the listen port, keys
#    ascending; the transcript as without the setting. A change goes out
#    within a period, and only once.
start_scripted "$(replies_with "$OK_REPORT")"
write_node
start_client VEXO_TEST_SETTLE_MS=0 VEXO_LOCAL_ENDPOINTS=1 VEXO_TEST_LOCAL_ENDPOINTS_MS=300
wait_reports 1
expect_request POST /api/v1/node/endpoints "$(body "$REPORTED")"
$IP addr add 192.0.2.11/24 dev lan0
wait_reports 2
expect_request POST /api/v1/node/endpoints "$(body '"192.0.2.10:51820","192.0.2.11:51820","198.51.100.20:51820"')"
sleep 1
(($(reports) == 2)) || fail "an unchanged set was reported again: $(reports) reports"
$IP addr del 192.0.2.11/24 dev lan0
stop_client TERM
expect_rc 0 "reporting"
{ banner; printf '📝 注册节点...\n   ✅ 注册成功: %s\n🔗 加入网络: net1\n   ✅ 加入成功\n   IP 地址: 100.64.1.2\n' "$MACHINE_ID"
  printf '🌐 设置 WireGuard 接口...\n   ✅ 添加服务器 peer: vexo-coordinator:10005\n'
  printf '   ✅ WireGuard 接口 wg0 已启动\n   ✅ 本机 IP: 100.64.1.2\n   ✅ 已添加 0 个对等节点\n'
  startup_tail 100.64.1.2 wg0; cleanup_lines; } >"$SB/want"
expect_stdout <"$SB/want"

# 2. VEXO_LOCAL_ENDPOINTS_ALLOW narrows the set (the port follows
#    VEXO_LISTEN_PORT).
reset_case
write_node
start_client VEXO_TEST_SETTLE_MS=0 VEXO_LOCAL_ENDPOINTS=1 "VEXO_LOCAL_ENDPOINTS_ALLOW=198.51.100.0/24, 203.0.113.0/24" \
  VEXO_LISTEN_PORT=51999
wait_reports 1
stop_client TERM
expect_request POST /api/v1/node/endpoints "$(body '"198.51.100.20:51999"')"

# 3. A coordinator without the request (404), or one that refuses it: one line
#    the first time, then quiet, also at the next change; the client runs on.
for kind in unknown refused; do
  reset_case
  write_node
  reply=
  [[ $kind == refused ]] && reply='{"status":200,"body":"{\"success\":false,\"message\":\"not now\"}"}'
  printf '%s' "$(replies_with "$reply")" >"$SB/replies.json"
  start_client VEXO_TEST_SETTLE_MS=0 VEXO_LOCAL_ENDPOINTS=1 VEXO_TEST_LOCAL_ENDPOINTS_MS=300
  wait_reports 1
  $IP addr add 192.0.2.12/24 dev lan0
  wait_reports 2
  $IP addr del 192.0.2.12/24 dev lan0
  sleep 0.5
  stop_client TERM
  expect_rc 0 "a coordinator that does not take the report ($kind)"
  why='the coordinator does not know /node/endpoints (HTTP 404)'
  [[ $kind == refused ]] && why='not now'
  (($(count '⚠️  上报本机地址失败:' "$SB/out/stdout") == 1)) || fail "$kind: not one line: $(cat "$SB/out/stdout")"
  grep -qxF "⚠️  上报本机地址失败: $why" "$SB/out/stdout" || fail "$kind: $(cat "$SB/out/stdout")"
done

# 4. Without the setting nothing is reported; a bad allow list with it ends the
#    start before the coordinator is asked anything.
reset_case
write_node
start_client VEXO_TEST_SETTLE_MS=0 VEXO_TEST_LOCAL_ENDPOINTS_MS=300 VEXO_LOCAL_ENDPOINTS_ALLOW=junk
sleep 1
stop_client TERM
expect_stdout <"$SB/want"
(($(reports) == 0)) || fail "reported without the setting"
for bad in "192.0.2.1/24|\"192.0.2.1/24\" has host bits set (did you mean 192.0.2.0/24?)" \
           "lan|\"lan\" is not an IPv4 prefix (ADDRESS/LEN)" " , |no prefix given"; do
  reset_case
  write_node
  run_client_until_exit VEXO_LOCAL_ENDPOINTS=1 "VEXO_LOCAL_ENDPOINTS_ALLOW=${bad%%|*}"
  expect_rc 1 "allow list ${bad%%|*}"
  { banner; printf '❌ VEXO_LOCAL_ENDPOINTS_ALLOW 无效: %s\n' "${bad#*|}"; } | expect_stdout
  [[ ! -s $SB/requests.log ]] || fail "the coordinator was asked with a bad allow list"
done
# 5. A peer's hostile list: each refusal named (the first few) or counted, at
#    most 8 kept, and the peer added as a probe over the nearest that is
#    left (on a network of this host's), its traffic with the hub. (This
#    host's own addresses among the 300 are 203.0.113.7, .8 and .99: six
#    refusals more.)
many=
for i in $(seq 1 300); do many+=",\"203.0.113.$((i % 200 + 1)):$((1000 + i))\""; done
HOSTILE='{"node_id":"n2","public_key":"'$K2'","ip":"100.64.1.3","endpoint":"198.51.100.3:51820","endpoints":['
HOSTILE+='"192.0.2.10:51820","224.0.0.1:1","peer.example:1","127.0.0.1:10005","255.255.255.255:9","192.0.2.40:0",'
HOSTILE+='"10.1.2.3:51820","198.51.100.77:51820"'"$many"']}'
reset_case
write_node
printf '%s' "$(script_replies "$OK_REG" "$OK_JOIN" "$(peers "$HOSTILE")" | sed 's/}$//'),\"POST /api/v1/node/endpoints\":$OK_REPORT}" \
  >"$SB/replies.json"
start_client VEXO_TEST_SETTLE_MS=0 VEXO_LOCAL_ENDPOINTS=1
stop_client TERM
expect_rc 0 "a hostile list"
grep -qxF '   ⚠️  对等节点 100.64.1.3 的本地地址被拒: "192.0.2.10:51820": an address of this host; "224.0.0.1:1": a multicast or broadcast address; "peer.example:1": not an IPv4 address; and 9 more; 288 over the limit of 8' \
  "$SB/out/stdout" || fail "hostile list: $(cat "$SB/out/stdout")"
grep -qxF "wg set wg0 peer $K2 endpoint 198.51.100.77:51820 persistent-keepalive 5" "$SB/calls.log" ||
  fail "not probed over the nearest candidate: $(grep -F "$K2" "$SB/calls.log")"
grep -F "$K2" "$SB/calls.log" | grep -qF allowed-ips && fail "the peer got allowed IPs before a handshake: $(grep -F "$K2" "$SB/calls.log")"
echo "PASS"
