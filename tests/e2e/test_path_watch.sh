#!/usr/bin/env bash
# The path watch with fake tools and short times (test build: a check every
# 200 ms, 1 s of silence, 0.4 s for a fresh try, 1 s off the interface at
# least): what it reads and runs, the lines it prints, and what it leaves
# alone: a failed or unreadable read, an unchanged refresh, anything after the
# shutdown began.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools
CLIENT=$CLIENT_TESTING
FAST=(VEXO_TEST_SETTLE_MS=0 VEXO_TEST_REFRESH_MS=300 VEXO_TEST_PATH_CHECK_MS=200
      VEXO_TEST_PATH_SILENCE_MS=1000 VEXO_TEST_PATH_FIRST_MS=400 VEXO_TEST_PATH_HOLD_MS=1000)

loop_fixtures
relay_line() { printf '🔀 对等节点 %s 无法直连，改经服务器中转' "$1"; }
direct_line() { printf '🔀 对等节点 %s 已恢复直连' "$1"; }
RELAY=$(relay_line 100.64.1.3)
DIRECT=$(direct_line 100.64.1.3)
RELAY_FAILED="   ⚠️  切换 peer 100.64.1.3 至中转失败: device busy"
BOTH_TO_RELAY="wg set wg0 peer $K2 remove peer $K4 remove"
TO_RELAY="wg set wg0 peer $K2 remove"
TO_DIRECT="wg set wg0 peer $K2 allowed-ips 100.64.1.3/32"
write_config '{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'

# dump HANDSHAKE RX: what `wg show wg0 dump` prints, with printf escapes (the
# rules file is tab-separated), for K2 (HANDSHAKE, RX) and K4 (no endpoint,
# silent).
dump() {
  printf '%s' 'cHJpdmF0ZQ==\tFAKEPUB\t51820\toff\n'
  printf '%s' "$K2"'\t(none)\t198.51.100.3:51820\t100.64.1.3/32\t'"$1"'\t'"$2"'\t1000\t5\n'
  printf '%s' "$K4"'\t(none)\t(none)\t100.64.1.5/32\t0\t0\t0\t5\n'
}
show_answers() { : >"$SB/rules"; add_rule "wg show wg0 dump" "$@"; }
# feed HANDSHAKE: K2 keeps being heard: its rx grows by a keep-alive at every
# rewrite of the rules.
feed() {
  local rx=500
  for ((;;)); do
    rx=$((rx + 32))
    printf 'wg show wg0 dump\t0\t%s\n' "$(dump "$1" "$rx")" >"$SB/rules.new"
    mv "$SB/rules.new" "$SB/rules"
    sleep 0.1
  done
}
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
wait_call() {  # wait_call COMMAND [SECONDS]: until the fake wg has run it
  local i
  for ((i = 0; i < ${2:-10} * 20; i++)); do grep -qxF -- "$1" "$SB/calls.log" && return 0; sleep 0.05; done
  fail "never ran '$1': $(grep '^wg set' "$SB/calls.log" | tail -3)"
}
# wait_clause CLAUSE [SECONDS]: until the fake wg has run "wg set wg0 ... peer
# CLAUSE ...", on its own or batched with other peers' switches.
wait_clause() {
  local i
  for ((i = 0; i < ${2:-10} * 20; i++)); do
    awk -v c="$1" 'index($0, "wg set wg0 peer ") == 1 {
        n = split(substr($0, 17), parts, / peer /)
        for (i = 1; i <= n; i++) if (parts[i] == c) found = 1
      } END { exit !found }' "$SB/calls.log" && return 0
    sleep 0.05
  done
  fail "never ran 'peer $1': $(grep '^wg set' "$SB/calls.log" | tail -3)"
}

# 1. No coordinator peer (the list holds only this node): nothing to watch,
#    so the watch runs nothing at all.
SELF='{"node_id":"'$MACHINE_ID'","public_key":"'$K2'","ip":"100.64.1.2","endpoint":"192.0.2.9:51820"}'
start_scripted "$(script_replies "$OK_REG" "$OK_JOIN" "$(peers "$SELF")")"
start_client "${FAST[@]}"
sleep 1.5
stop_client TERM
[[ $RC -eq 0 ]] || fail "status $RC"
grep -q '^wg show' "$SB/calls.log" && fail "the watch read the interface with no peer to watch"

# 2. A read that fails, or prints what is not a dump, changes nothing and
#    prints nothing, though both peers have been silent since installed.
reset_case
write_config '{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'
set_replies "$OK_REG" "$OK_JOIN" "$(peers "$P2,$P4")"
show_answers 1 'Unable to access interface: Protocol not supported\n'
start_client "${FAST[@]}"
quiet_for 1.5 "a failed read"
show_answers 0 'interface: wg0\n  public key: x\n'
quiet_for 1 "an unreadable dump"
(($(grep -c "^wg show wg0 dump$" "$SB/calls.log") >= 8)) || fail "too few reads: $(cat "$SB/calls.log" "$SB/out/stdout")"

# 3. A readable dump of two silent peers: both go to relay in one command
#    (taken off the interface, K4 though it has no endpoint), a line each.
#    When that command fails, each is tried on its own, and each line says how
#    it went: K2 fails (and is tried again at the next check), K4 is switched.
show_answers 0 "$(dump 0 0)"
add_rule "$BOTH_TO_RELAY" 1 'device busy\n'
add_rule "$TO_RELAY" 1 'device busy\n'
wait_for_line "$RELAY_FAILED" "$SB/out/stdout" 10
wait_for_line "$(relay_line 100.64.1.5)" "$SB/out/stdout" 10
grep -qxF "wg set wg0 peer $K4 remove" "$SB/calls.log" || fail "K4 was not tried on its own"
show_answers 0 "$(dump 0 0)"
wait_for_line "$RELAY" "$SB/out/stdout" 10
(($(count "$TO_RELAY" "$SB/calls.log") >= 2)) || fail "the failed switch was not tried again"
[[ $(count "$RELAY" "$SB/out/stdout") -eq 1 ]] || fail "relay line printed more than once"

# 4. After the hold, each goes back on the interface as a probe (endpoint and
#    keep-alive, no allowed IPs) and nothing is printed. A handshake completed
#    since brings K2 back: its /32 and the line. K4 stays a probe.
: >"$SB/calls.log"
show_answers 0 "$(dump 0 0)"
#    The two holds end a check apart, or in the same check on a slow machine,
#    which puts both in one command: either is right.
wait_clause "$K4 persistent-keepalive 5"
wait_clause "$K2 endpoint 198.51.100.3:51820 persistent-keepalive 5" 3
quiet_for 1 "probes with no handshake"
feed 1790000000 &
FEED=$!
wait_for_line "$DIRECT" "$SB/out/stdout" 10
grep -qxF "$TO_DIRECT" "$SB/calls.log" || fail "no switch back: $(grep "$K2" "$SB/calls.log" | tail -2)"
other=$(grep '失败' "$SB/out/stdout" | grep -vxF "$RELAY_FAILED" || true)
[[ -z $other ]] || fail "unexpected failure lines: '$other'"

# 5. While K2 is heard, an unchanged list changes nothing; a changed entry is
#    put back with its /32 (the session goes on), and once silent it leaves
#    after a silence limit. K4, a probe with no handshake, never went direct.
quiet_for 1 "a direct peer still heard, unchanged lists"
set_replies "$OK_REG" "$OK_JOIN" "$(peers "$P2_MOVED,$P4")"
wait_for_line "🔄 对等节点已更新: +0 ~1 -0" "$SB/out/stdout"
grep -qxF "$TO_DIRECT endpoint 198.51.100.9:51820 persistent-keepalive 5" "$SB/calls.log" || fail "no fresh direct try"
quiet_for 1 "a changed entry still heard"
kill "$FEED"; wait "$FEED" 2>/dev/null || true
show_answers 0 "$(dump 1790000000 9999)"
for ((i = 0; i < 100; i++)); do (($(count "$RELAY" "$SB/out/stdout") >= 2)) && break; sleep 0.05; done
[[ $(count "$RELAY" "$SB/out/stdout") -eq 2 ]] || fail "the changed entry did not go back to relay"
grep -q "peer $K4 allowed-ips" "$SB/calls.log" && fail "K4 went direct without a handshake"

# 6. The shutdown: K2 is put back by a changed entry, and going to relay fails
#    at every check (a line each time) when SIGTERM comes; after "正在清理..."
#    only the clean-up prints, and the last command is the interface's removal.
add_rule "wg set wg0 peer*remove*" 1 'device busy\n'
set_replies "$OK_REG" "$OK_JOIN" "$(peers "$P2,$P4")"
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
