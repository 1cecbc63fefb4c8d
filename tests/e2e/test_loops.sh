#!/usr/bin/env bash
# Heartbeat and peer refresh, with the test build's short periods: the beats'
# bodies, silence while the coordinator is away, and the refresh applying each
# new list (add, update, remove) with its exact lines and `wg` commands.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools
CLIENT=$CLIENT_TESTING

loop_fixtures
start_scripted "$(script_replies "$OK_REG" "$OK_JOIN" "$(peers "$P2")")"
write_config '{"network_id":"net 1&x","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'

count() { grep -c -F -- "$1" "$2" || true; }
# wait_requests PATH N: until the coordinator has seen N requests on PATH.
wait_requests() {
  local i
  for ((i = 0; i < 400; i++)); do
    (($(count "\"path\":\"$1\"" "$SB/requests.log") >= $2)) && return 0
    sleep 0.05
  done
  fail "fewer than $2 requests on $1"
}
lines_now() { wc -l <"$SB/out/stdout"; }
# Commands that change something: the path watch's reads (`wg show`) do not.
changes_now() { grep -vc '^wg show ' "$SB/calls.log" || true; }

start_client VEXO_TEST_HEARTBEAT_MS=200 VEXO_TEST_REFRESH_MS=600 VEXO_TEST_SETTLE_MS=0
report_lines=$(lines_now)

# Beats go out with the node's id; the peer list is fetched with the network
# id percent-encoded.
wait_requests /api/v1/node/heartbeat 3
expect_request POST /api/v1/node/heartbeat "{\"node_id\":\"$MACHINE_ID\",\"status\":\"online\"}"
grep -F '"path":"/api/v1/network/peers"' "$SB/requests.log" | grep -qF '"query":"network_id=net%201%26x"' ||
  fail "peer list query not encoded: $(grep peers "$SB/requests.log" | head -1)"

# An unchanged list runs no command and prints nothing.
calls_before=$(changes_now)
gets=$(count '"path":"/api/v1/network/peers"' "$SB/requests.log")
wait_requests /api/v1/network/peers $((gets + 2))
[[ $(changes_now) -eq $calls_before ]] || fail "unchanged list ran: $(grep -v '^wg show ' "$SB/calls.log" | tail -n +$((calls_before + 1)))"
[[ $(lines_now) -eq $report_lines ]] || fail "unchanged list printed: $(tail -n +$((report_lines + 1)) "$SB/out/stdout")"

# A moved endpoint and a new node: one update, one add.
set_replies "$OK_REG" "$OK_JOIN" "$(peers "$P2_MOVED,$P4")"
wait_for_line "🔄 对等节点已更新: +1 ~1 -0" "$SB/out/stdout"
grep -qxF "wg set wg0 peer $K2 allowed-ips 100.64.1.3/32 endpoint 198.51.100.9:51820 persistent-keepalive 5" "$SB/calls.log" || fail "no update command"
grep -qxF "wg set wg0 peer $K4 allowed-ips 100.64.1.5/32 persistent-keepalive 5" "$SB/calls.log" || fail "no add command"

# A failed fetch changes nothing.
calls_before=$(changes_now)
lines_before=$(lines_now)
set_replies "$OK_REG" "$OK_JOIN" '{"success":false,"peers":[]}'
gets=$(count '"path":"/api/v1/network/peers"' "$SB/requests.log")
wait_requests /api/v1/network/peers $((gets + 2))
set_replies "$OK_REG" "$OK_JOIN" 'not json'
gets=$(count '"path":"/api/v1/network/peers"' "$SB/requests.log")
wait_requests /api/v1/network/peers $((gets + 2))
[[ $(changes_now) -eq $calls_before && $(lines_now) -eq $lines_before ]] || fail "a failed fetch changed something"

# A vanished node is removed; a failing command is reported and tried again.
add_rule "wg set wg0 peer $K4 remove" 1 'device busy\n'
set_replies "$OK_REG" "$OK_JOIN" "$(peers "$P2_MOVED")"
wait_for_line "   ⚠️  删除 peer 100.64.1.5 失败: device busy" "$SB/out/stdout"
: >"$SB/rules"
wait_for_line "🔄 对等节点已更新: +0 ~0 -1" "$SB/out/stdout"
[[ $(count "wg set wg0 peer $K4 remove" "$SB/calls.log") -ge 2 ]] || fail "removal not retried"

# The coordinator going away leaves both loops running, silently.
lines_before=$(lines_now)
kill "$SCRIPTED_PID"; wait "$SCRIPTED_PID" 2>/dev/null || true
sleep 1.5
[[ $(lines_now) -eq $lines_before ]] || fail "the loops printed with the coordinator away"
start_scripted "$(script_replies "$OK_REG" "$OK_JOIN" "$(peers "$P2_MOVED")")"
wait_requests /api/v1/node/heartbeat 2
wait_requests /api/v1/network/peers 1
kill -0 "$CLIENT_PID" || fail "the client died while the coordinator was away"

stop_client TERM
[[ $RC -eq 0 ]] || fail "status $RC"
[[ $(tail -3 "$SB/out/stdout") == $'正在清理...\n🧹 清理 WireGuard 接口...\n已退出' ]] || fail "last lines: $(tail -3 "$SB/out/stdout")"
[[ ! -s $SB/out/stderr ]] || fail "stderr: $(cat "$SB/out/stderr")"
echo PASS
