#!/usr/bin/env bash
# The path watch with fake tools and short times (test build: a check every
# 200 ms, 1 s of silence, 1 s on relay at least): what it reads and runs, the
# lines it prints, and what it leaves alone: a failed or unreadable read, an
# unchanged refresh, anything after the shutdown began.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools
CLIENT=$CLIENT_TESTING
FAST=(VEXO_TEST_SETTLE_MS=0 VEXO_TEST_REFRESH_MS=300 VEXO_TEST_PATH_CHECK_MS=200
      VEXO_TEST_PATH_SILENCE_MS=1000 VEXO_TEST_PATH_HOLD_MS=1000)

loop_fixtures
RELAY="🔀 对等节点 100.64.1.3 无法直连，改经服务器中转"
DIRECT="🔀 对等节点 100.64.1.3 已恢复直连"
RELAY_FAILED="   ⚠️  切换 peer 100.64.1.3 至中转失败: device busy"
TO_RELAY="wg set wg0 peer $K2 allowed-ips "
TO_DIRECT="wg set wg0 peer $K2 allowed-ips 100.64.1.3/32"
write_config '{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'

# dump HANDSHAKE RX: what `wg show wg0 dump` prints, with printf escapes (the
# rules file is tab-separated); K4 has no endpoint.
dump() {
  printf '%s' 'cHJpdmF0ZQ==\tFAKEPUB\t51820\toff\n'
  printf '%s' "$K2"'\t(none)\t198.51.100.3:51820\t100.64.1.3/32\t'"$1"'\t'"$2"'\t1000\t5\n'
  printf '%s' "$K4"'\t(none)\t(none)\t100.64.1.5/32\t0\t0\t0\t5\n'
}
show_answers() { : >"$SB/rules"; add_rule "wg show wg0 dump" "$@"; }
count() { grep -cxF -- "$1" "$2" || true; }
lines_now() { wc -l <"$SB/out/stdout"; }
# quiet_for SECONDS WHY: in that time nothing is printed and no peer changed.
quiet_for() {
  local lines sets
  lines=$(lines_now)
  sets=$(grep -c '^wg set ' "$SB/calls.log" || true)
  sleep "$1"
  [[ $(lines_now) -eq $lines ]] || fail "$2: printed '$(tail -n +$((lines + 1)) "$SB/out/stdout")'"
  [[ $(grep -c '^wg set ' "$SB/calls.log" || true) -eq $sets ]] || fail "$2: ran '$(grep '^wg set ' "$SB/calls.log" | tail -1)'"
}

# 1. No peer with an endpoint: the watch runs nothing at all.
start_scripted "$(script_replies "$OK_REG" "$OK_JOIN" "$(peers "$P4")")"
start_client "${FAST[@]}"
sleep 1.5
stop_client TERM
[[ $RC -eq 0 ]] || fail "status $RC"
grep -q '^wg show' "$SB/calls.log" && fail "the watch read the interface with no peer to watch"

# 2. A read that fails, or prints what is not a dump, changes nothing and
#    prints nothing, though the peer has been silent since it was installed.
reset_case
write_config '{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'
set_replies "$OK_REG" "$OK_JOIN" "$(peers "$P2,$P4")"
show_answers 1 'Unable to access interface: Protocol not supported\n'
start_client "${FAST[@]}"
quiet_for 1.5 "a failed read"
show_answers 0 'interface: wg0\n  public key: x\n'
quiet_for 1 "an unreadable dump"
(($(grep -c "^wg show wg0 dump$" "$SB/calls.log") >= 8)) || fail "too few reads: $(cat "$SB/calls.log" "$SB/out/stdout")"

# 3. A readable dump of a silent peer: relay. A switch that fails says so and
#    is tried again at the next check.
show_answers 0 "$(dump 0 0)"
add_rule "$TO_RELAY" 1 'device busy\n'
wait_for_line "$RELAY_FAILED" "$SB/out/stdout" 10
show_answers 0 "$(dump 0 0)"
wait_for_line "$RELAY" "$SB/out/stdout" 10
(($(count "$TO_RELAY" "$SB/calls.log") >= 2)) || fail "the failed switch was not tried again"
[[ $(count "$RELAY" "$SB/out/stdout") -eq 1 ]] || fail "relay line printed more than once"

# 4. A refresh of the unchanged list keeps the relay; a changed entry gets a
#    fresh direct try (its /32 again) and, still silent, goes back to relay.
quiet_for 1.5 "a relayed peer with no new handshake, unchanged lists"
set_replies "$OK_REG" "$OK_JOIN" "$(peers "$P2_MOVED,$P4")"
wait_for_line "🔄 对等节点已更新: +0 ~1 -0" "$SB/out/stdout"
grep -qxF "$TO_DIRECT endpoint 198.51.100.9:51820 persistent-keepalive 5" "$SB/calls.log" || fail "no fresh direct try"
for ((i = 0; i < 100; i++)); do (($(count "$RELAY" "$SB/out/stdout") >= 2)) && break; sleep 0.05; done
[[ $(count "$RELAY" "$SB/out/stdout") -eq 2 ]] || fail "the changed entry did not go back to relay"

# 5. A handshake newer than the switch: back to direct, once the hold is over.
#    (Going to relay fails from now on, for step 6.)
show_answers 0 "$(dump 1790000000 500)"
add_rule "$TO_RELAY" 1 'device busy\n'
wait_for_line "$DIRECT" "$SB/out/stdout" 10
grep -qxF "$TO_DIRECT" "$SB/calls.log" || fail "no switch back: $(grep "$K2" "$SB/calls.log" | tail -2)"
other=$(grep '失败' "$SB/out/stdout" | grep -vxF "$RELAY_FAILED" || true)
[[ -z $other ]] || fail "unexpected failure lines: '$other'"

# 6. The shutdown: silent again, the peer fails to switch at every check (a
#    line each time) when SIGTERM comes; after "正在清理..." only the clean-up
#    prints, and the last command is the interface's removal.
n=$(count "$RELAY_FAILED" "$SB/out/stdout")
for ((i = 0; i < 100; i++)); do (($(count "$RELAY_FAILED" "$SB/out/stdout") >= n + 2)) && break; sleep 0.05; done
(($(count "$RELAY_FAILED" "$SB/out/stdout") >= n + 2)) || fail "the silent peer was not tried again and again"
stop_client TERM
[[ $RC -eq 0 ]] || fail "status $RC"
sed -n '/^正在清理...$/,$p' "$SB/out/stdout" | diff -u <(printf '正在清理...\n🧹 清理 WireGuard 接口...\n已退出\n') - ||
  fail "printed after the shutdown began"
[[ $(grep -B1 -xF '正在清理...' "$SB/out/stdout" | head -1) == "" ]] || fail "no empty line before 正在清理..."
[[ $(tail -1 "$SB/calls.log") == "ip link del wg0" ]] || fail "ran after the clean-up: $(tail -1 "$SB/calls.log")"
[[ ! -s $SB/out/stderr ]] || fail "stderr: $(cat "$SB/out/stderr")"
echo PASS
