#!/usr/bin/env bash
# The loops over many cycles, with the test build's short periods, while the
# coordinator is killed and started again: nothing printed, the schedule kept,
# and no growth in memory or open descriptors.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools
CLIENT=$CLIENT_TESTING

K2=3unbQAye1D35fYeMjxn9MByL3yUtl1NE7BJSGEgdXBM=
PEERS='{"success":true,"peers":[{"node_id":"n2","public_key":"'$K2'","ip":"100.64.1.3","endpoint":"198.51.100.3:51820"}]}'
start_scripted "$(script_replies '{"success":true}' '{"success":true,"ip_assigned":"100.64.1.2"}' "$PEERS")"
write_config '{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'

beats() { grep -c '"path":"/api/v1/node/heartbeat"' "$SB/requests.log" || true; }
wait_beats() {  # N: until N more beats than now have arrived
  local target=$(($(beats) + $1)) i
  for ((i = 0; i < 1200; i++)); do
    (($(beats) >= target)) && return 0
    sleep 0.05
  done
  fail "heartbeats stalled at $(beats)"
}
# Sockets come and go with the connection pool (at most 4 idle, and one in use
# per loop), so how many are open at one moment depends on how the two loops
# happened to overlap; every other descriptor must stay as it was.
fd_targets() { find "/proc/$CLIENT_PID/fd" -mindepth 1 -printf '%l\n'; }
fds() { fd_targets | grep -vc '^socket:' || true; }
sockets() { fd_targets | grep -c '^socket:' || true; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$CLIENT_PID/status"; }

start_client VEXO_TEST_HEARTBEAT_MS=5 VEXO_TEST_REFRESH_MS=20 VEXO_TEST_SETTLE_MS=0
report=$(wc -l <"$SB/out/stdout")
wait_beats 300
fds0=$(fds)
rss0=$(rss_kb)

for round in 1 2 3 4 5; do
  kill "$SCRIPTED_PID"
  wait "$SCRIPTED_PID" 2>/dev/null || true
  sleep 0.3  # both loops now fail their requests, silently
  start_scripted "$(script_replies '{"success":true}' '{"success":true,"ip_assigned":"100.64.1.2"}' "$PEERS")"
  wait_beats 400
done

fds1=$(fds)
rss1=$(rss_kb)
echo "descriptors other than sockets $fds0 -> $fds1, sockets $(sockets), VmRSS ${rss0} kB -> ${rss1} kB over $((5 * 400)) more beats"
[[ $fds1 -le $fds0 ]] || fail "descriptors grew: $fds0 -> $fds1 ($(ls -l "/proc/$CLIENT_PID/fd"))"
[[ $(sockets) -le 6 ]] || fail "$(sockets) sockets open, more than the pool and the loops hold ($(ls -l "/proc/$CLIENT_PID/fd"))"
((rss1 - rss0 < 1024)) || fail "resident memory grew by $((rss1 - rss0)) kB"
[[ $(wc -l <"$SB/out/stdout") -eq $report ]] || fail "the loops printed: $(tail -n +$((report + 1)) "$SB/out/stdout" | head)"
grep -c '"path":"/api/v1/network/peers"' "$SB/requests.log" >/dev/null || fail "no refresh ran"
[[ $(grep -c 'wg set wg0 peer '"$K2" "$SB/calls.log") -eq 1 ]] || fail "an unchanged peer was set again"
stop_client TERM
[[ $RC -eq 0 ]] || fail "status $RC"
echo PASS
