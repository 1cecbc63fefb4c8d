#!/usr/bin/env bash
# The peer-list watch against a scripted coordinator, with fake `wg` and `ip`:
#   1. without VEXO_WATCH: no watch request (the reference run);
#   2. with it, against coordinators without the watch (404; a plain peer list
#      answered at once): the same transcript and commands, one watch request;
#   3. one that answers at once with the same revision: three requests, then
#      30 s pauses, said once;
#   4. a change: applied as the refresh applies it, and asked after with the
#      new revision; a held request cut off by the coordinator's death, which
#      comes back later: the next change is applied, without a burst.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools
CLIENT=$CLIENT_TESTING
VEXOCTL=$VEXO_BUILD_DIR/client-headless/vexoctl

loop_fixtures
R1='{"success":true,"peers":['$P2'],"revision":"r1"}'
R2='{"success":true,"peers":['$P2','$P4'],"revision":"r2"}'
R3='{"success":true,"peers":['$P2'],"revision":"r3"}'
NOTICE='⚠️  协调服务器未保持监视请求，改为每 30 秒请求一次'

# with_watch PEERS_BODY WATCH_REPLIES: the loop tests' script, and WATCH_REPLIES
# (a reply object or a list of them) for the watch.
with_watch() {
  local base
  base=$(script_replies "$OK_REG" "$OK_JOIN" "$1")
  printf '%s,"GET /api/v1/network/peers/watch":%s}' "${base%\}}" "$2"
}
# reply STATUS BODY [MORE_KEYS]
reply() { printf '{"status":%s,"body":%s%s}' "$1" "$(json_str "$2")" "${3:+,$3}"; }
count() { grep -c -F -- "$1" "$2" || true; }
watches() { count '"path":"/api/v1/network/peers/watch"' "$SB/requests.log"; }
wait_watches() {
  local i
  for ((i = 0; i < 200; i++)); do (($(watches) >= $1)) && return 0; sleep 0.05; done
  fail "fewer than $1 watch requests: $(watches)"
}
config() { write_config '{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'; }
# run_case WATCH_REPLIES [ENV...]: a client against it, stopped after `hold` seconds.
hold=2
run_case() {
  local replies=$1
  shift
  reset_case
  config
  set_replies_raw "$(with_watch "$R1" "$replies")"
  start_client VEXO_TEST_SETTLE_MS=0 "$@"
  sleep "$hold"
  stop_client TERM
  expect_rc 0 "the client's shutdown"
}
set_replies_raw() { printf '%s' "$1" >"$SB/replies.json.new"; mv "$SB/replies.json.new" "$SB/replies.json"; }

start_scripted "$(with_watch "$R1" "$(reply 404 '{}')")"

# 1. The reference: no watch request without the setting.
run_case "$(reply 404 '{}')"
[[ $(watches) -eq 0 ]] || fail "a watch request without VEXO_WATCH: $(watches)"
cp "$SB/out/stdout" "$SB/reference.out"
cp "$SB/calls.log" "$SB/reference.calls"

# 2. Coordinators without the watch: the start-up and every command as without
#    it, and one watch request (the next would wait for another join).
for without in "$(reply 404 '{"success":false,"message":"unknown path"}')" \
  "$(reply 200 '{"success":true,"peers":['"$P2"']}')"; do
  run_case "$without" VEXO_WATCH=1
  [[ $(watches) -eq 1 ]] || fail "$(watches) watch requests to a coordinator without the watch ($without)"
  grep -F '"path":"/api/v1/network/peers/watch"' "$SB/requests.log" |
    grep -qF '"query":"network_id=net1&revision=r1&wait=50"' || fail "watch asked: $(grep watch "$SB/requests.log")"
  diff -u "$SB/reference.out" "$SB/out/stdout" || fail "the transcript differs with the watch on ($without)"
  diff -u "$SB/reference.calls" "$SB/calls.log" || fail "the commands differ with the watch on ($without)"
done

# 3. Answered at once with the same revision: not holding. Three requests,
#    then a pause of 30 s; one line says so, after the start-up report.
run_case "$(reply 200 "$R1")" VEXO_WATCH=1
[[ $(watches) -eq 3 ]] || fail "$(watches) watch requests to a coordinator that does not hold, want 3"
[[ $(count "$NOTICE" "$SB/out/stdout") -eq 1 ]] || fail "the not-holding line $(count "$NOTICE" "$SB/out/stdout") times"
grep -vxF "$NOTICE" "$SB/out/stdout" | diff -u "$SB/reference.out" - || fail "the transcript differs beside the not-holding line"
diff -u "$SB/reference.calls" "$SB/calls.log" || fail "a coordinator that does not hold changed the commands"

# 4. A change comes by the watch (the refresh is 5 minutes away): the same
#    line and command as a refresh would give, then a watch with the new
#    revision is held.
reset_case
config
set_replies_raw "$(with_watch "$R1" "[$(reply 200 "$R2" '"delay_ms":300'), $(reply 200 "$R2" '"delay_ms":60000')]")"
start_client VEXO_TEST_SETTLE_MS=0 VEXO_WATCH=1
wait_for_line "🔄 对等节点已更新: +1 ~0 -0" "$SB/out/stdout" 5
grep -qxF "wg set wg0 peer $K4 allowed-ips 100.64.1.5/32 persistent-keepalive 5" "$SB/calls.log" || fail "no add command"
wait_watches 2
grep -F '"path":"/api/v1/network/peers/watch"' "$SB/requests.log" | tail -1 |
  grep -qF '"query":"network_id=net1&revision=r2&wait=50"' || fail "not asked with r2: $(tail -1 "$SB/requests.log")"
status=$("$VEXOCTL" status)
grep -qE '^Watch +on, watching, revision r2 came .*, 1 update$' <<<"$status" || fail "vexoctl status: $status"

#    The coordinator dies while it holds that request, and stays away a while;
#    then it comes back with the list changed again.
lines=$(wc -l <"$SB/out/stdout")
kill -KILL "$SCRIPTED_PID"; wait "$SCRIPTED_PID" 2>/dev/null || true
sleep 3
[[ $(wc -l <"$SB/out/stdout") -eq $lines ]] || fail "the client printed with the coordinator away: $(tail -1 "$SB/out/stdout")"
"$VEXOCTL" status | grep -qE '^Watch +on, retrying \(' || fail "vexoctl status while away: $("$VEXOCTL" status | grep Watch)"
start_scripted "$(with_watch "$R3" "[$(reply 200 "$R3"), $(reply 200 "$R3" '"delay_ms":60000')]")"
wait_for_line "🔄 对等节点已更新: +0 ~0 -1" "$SB/out/stdout" 20
grep -qxF "wg set wg0 peer $K4 remove" "$SB/calls.log" || fail "no remove command"
sleep 1
# The change, and the one request held since: no burst.
[[ $(watches) -le 2 ]] || fail "$(watches) watch requests after the coordinator came back"
kill -0 "$CLIENT_PID" || fail "the client died"
stop_client TERM
expect_rc 0 "the client's shutdown"
echo PASS
