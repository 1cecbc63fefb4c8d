#!/usr/bin/env bash
# What the running client tells the outside, with fake tools and the test
# build's short periods:
#   - READY=1 after the start-up report and STOPPING=1 before the cleanup ends,
#     on a stand-in for the service manager's socket, with the console output
#     byte for byte the same as without NOTIFY_SOCKET;
#   - /run/vexo/status.json with the node, heartbeat, refresh and peers and no
#     secret, `vexoctl status` (table and JSON) while the client runs;
#   - the file 0640 with the group vexo: `vexoctl status` answers a member of
#     it, also where /proc hides the client from other users (hidepid), and
#     says why it cannot read the file to anyone else;
#   - VEXO_METRICS_TEXTFILE: the same state in the Prometheus text format,
#     valid for the Prometheus client library's parser, equal to what
#     `vexoctl metrics` prints, and gone at the shutdown;
#   - the file gone after a clean shutdown, left behind by a killed client, and
#     `vexoctl status` saying "not running" for both.
source "$(dirname "$0")/lib.sh"
if ! in_sandbox; then
  /usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null ||
    skip "python3-prometheus-client missing (scripts/install-deps)"
fi
enter_sandbox "$@"
install_fake_tools
CLIENT=$CLIENT_TESTING
VEXOCTL=$VEXO_BUILD_DIR/client-headless/vexoctl
LISTEN=$VEXO_BUILD_DIR/tests/vexo-notify-listen
STATUS=/run/vexo/status.json
PEERS=/run/vexo/status-peers.json  # the peers, rewritten only when one changes

K2=3unbQAye1D35fYeMjxn9MByL3yUtl1NE7BJSGEgdXBM=
OK_JOIN='{"success":true,"ip_assigned":"100.64.1.2","cidr":"100.64.1.0/24"}'
P2='{"node_id":"n2","public_key":"'$K2'","ip":"100.64.1.3","endpoint":"198.51.100.3:51820"}'
start_scripted "$(script_replies '{"success":true}' "$OK_JOIN" '{"success":true,"peers":['"$P2"']}')"
CONFIG='{"api_key":"SECRET-API-KEY","network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'
PERIODS=(VEXO_TEST_HEARTBEAT_MS=200 VEXO_TEST_REFRESH_MS=400 VEXO_TEST_SETTLE_MS=0)

# wait_until SECONDS COMMAND...: polls until the command succeeds.
wait_until() {
  local limit=$(($1 * 20)) i; shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.05; done
  fail "timed out waiting for: $*"
}

# A run without NOTIFY_SOCKET: the transcript to compare with.
write_config "$CONFIG"
start_client "${PERIODS[@]}"
stop_client INT
[[ $RC -eq 0 ]] || fail "client exited with $RC"
cp "$SB/out/stdout" "$SB/plain.out"
[[ ! -e $STATUS && ! -e $PEERS ]] || fail "status file left after a clean shutdown"

# The group that may read the status (the package makes it), in the
# sandbox's own /etc.
gid=990
while getent group "$gid" >/dev/null; do gid=$((gid + 1)); done
printf 'vexo:x:%s:\n' "$gid" >>/etc/group

# The same run with a service manager listening, and metrics for an exporter
# (which must not change the console output either).
: >"$SB/notify.log"
"$LISTEN" "$SB/notify" "$SB/out/stdout" "$SB/notify.log" &
wait_until 5 test -S "$SB/notify"
write_config "$CONFIG"
mkdir -p "$SB/textfile"
METRICS=$SB/textfile/vexo.prom
start_client "${PERIODS[@]}" NOTIFY_SOCKET="$SB/notify" VEXO_METRICS_TEXTFILE="$METRICS"
wait_until 5 grep -q '^READY=1' "$SB/notify.log"
[[ $(cat "$SB/notify.log") == $'READY=1\t   按 Ctrl+C 退出' ]] ||
  fail "READY=1 not right after the report: $(cat "$SB/notify.log")"

# The status file while it runs: every field, a heartbeat and a refresh, no secret.
wait_until 10 grep -q '"heartbeat": {"time": "[^"]*", "ok": true' "$STATUS"
wait_until 10 grep -q '"refresh": {"time": "[^"]*", "ok": true' "$STATUS"
for want in "\"pid\": $CLIENT_PID," '"version": "7.55-headless",' "\"node_id\": \"$MACHINE_ID\"," \
  '"network_id": "net1",' '"interface": "wg0",' '"address": "100.64.1.2",' \
  '"coordinator": "http://vexo-coordinator:10000/api/v1",' \
  "{\"address\": \"100.64.1.3\", \"public_key\": \"$K2\", \"endpoint\": \"198.51.100.3:51820\", \"mode\": \"direct\""; do
  grep -qF -- "$want" "$STATUS" "$PEERS" || fail "status files lack $want: $(cat "$STATUS" "$PEERS")"
done
grep -qF '"peers_file": {"generation": ' "$STATUS" || fail "the status file names no peers file: $(cat "$STATUS")"
! grep -qE "SECRET|$FAKE_PRIV" "$STATUS" "$PEERS" || fail "status files hold a secret"
for f in "$STATUS" "$PEERS"; do
  [[ $(stat -c '%a %U %G' "$f") == "640 root vexo" ]] || fail "$f: $(stat -c '%a %U %G' "$f")"
done

"$VEXOCTL" status >"$SB/ctl.out" 2>"$SB/ctl.err" || fail "vexoctl status: $? $(cat "$SB/ctl.err")"
for want in "vexo-client 7.55-headless is running (pid $CLIENT_PID)" "Node ID       $MACHINE_ID" \
  "Address       100.64.1.2" "Heartbeat     ok, " "Peers: 1"; do
  grep -qF -- "$want" "$SB/ctl.out" || fail "vexoctl status lacks '$want': $(cat "$SB/ctl.out")"
done
grep -qE "^100\.64\.1\.3 +$K2 +198\.51\.100\.3:51820 +direct " "$SB/ctl.out" || fail "no peer row: $(cat "$SB/ctl.out")"
"$VEXOCTL" status --json >"$SB/ctl.json" || fail "vexoctl status --json failed"
grep -qF "\"pid\": $CLIENT_PID," "$SB/ctl.json" || fail "vexoctl status --json: $(cat "$SB/ctl.json")"

# Metrics: the client's file and vexoctl's text agree, and the parser takes
# them with every family. Both are read while the client is stopped (its
# heartbeats come every 200 ms, which a loaded machine may not beat), again
# if it was stopped between its two writes.
for ((i = 0; i < 100; i++)); do
  kill -STOP "$CLIENT_PID"
  rc=0 same=0
  "$VEXOCTL" metrics >"$SB/ctl.prom" || rc=$?
  cp "$METRICS" "$SB/file.prom"
  kill -CONT "$CLIENT_PID"
  ((rc == 0)) || fail "vexoctl metrics: $rc"
  cmp -s "$SB/ctl.prom" "$SB/file.prom" && break
  sleep 0.05
done
diff "$SB/ctl.prom" "$SB/file.prom" || fail "the metrics file and vexoctl metrics differ"
[[ $(stat -c %a "$METRICS") == 644 ]] || fail "metrics file mode $(stat -c %a "$METRICS")"
/usr/bin/python3 "$E2E_DIR/../support/check_metrics.py" <"$METRICS" >"$SB/families" || fail "invalid metrics: $(cat "$METRICS")"
diff -u - "$SB/families" <<FAMILIES || fail "metric families differ"
vexo_build_info gauge 1
vexo_start_time_seconds gauge 1
vexo_coordinator_up gauge 1
vexo_heartbeats_total counter 2
vexo_refreshes_total counter 2
vexo_peer_relayed gauge 1
vexo_peer_last_handshake_seconds gauge 1
vexo_peer_receive_bytes_total counter 1
vexo_peer_transmit_bytes_total counter 1
vexo_peer_path_switches_total counter 1
FAMILIES
for want in 'vexo_build_info{network="",version="7.55-headless"} 1' 'vexo_coordinator_up{network=""} 1' \
  "vexo_peer_relayed{network=\"\",peer=\"100.64.1.3\",public_key=\"$K2\"} 0"; do
  grep -qxF -- "$want" "$METRICS" || fail "metrics lack $want: $(cat "$METRICS")"
done
grep -qE '^vexo_heartbeats_total\{network="",result="ok"\} [1-9][0-9]*$' "$METRICS" || fail "no heartbeat counted: $(cat "$METRICS")"

# Another user reads the status only as a member of the group vexo, also where
# /proc hides the client's process from other users.
as_nobody() { setpriv --reuid=nobody --regid=nogroup "$@"; }
mount -o remount,nosuid,nodev,noexec,hidepid=invisible /proc
! as_nobody --clear-groups test -e "/proc/$CLIENT_PID" || fail "hidepid hides nothing"
as_nobody --groups=vexo "$VEXOCTL" status >"$SB/ctl.out" 2>&1 || fail "vexoctl status as a member of vexo: $(cat "$SB/ctl.out")"
grep -qF "vexo-client 7.55-headless is running (pid $CLIENT_PID)" "$SB/ctl.out" || fail "$(cat "$SB/ctl.out")"
RC=0; as_nobody --clear-groups "$VEXOCTL" status >"$SB/ctl.out" 2>"$SB/ctl.err" || RC=$?
[[ $RC -eq 1 && ! -s $SB/ctl.out ]] || fail "vexoctl status as another user: status $RC"
grep -qxF "vexoctl: cannot read the status file: open $STATUS: Permission denied (root and the members of the group vexo may read it)" \
  "$SB/ctl.err" || fail "$(cat "$SB/ctl.err")"
mount -o remount,nosuid,nodev,noexec,hidepid=off /proc

# A slow interface removal holds the cleanup open: STOPPING=1 must be in before it ends.
add_rule "ip link del wg0" 0 "@sleep:1"
stop_client TERM
[[ $RC -eq 0 ]] || fail "client exited with $RC"
wait_until 5 grep -q '^STOPPING=1' "$SB/notify.log"
[[ $(grep -c . "$SB/notify.log") -eq 2 ]] || fail "unexpected messages: $(cat "$SB/notify.log")"
! grep -q $'^STOPPING=1\t已退出' "$SB/notify.log" || fail "STOPPING=1 came after the cleanup"
diff -u "$SB/plain.out" "$SB/out/stdout" || fail "NOTIFY_SOCKET or the metrics changed the console output"
[[ ! -e $STATUS && ! -e $PEERS ]] || fail "status file left after a clean shutdown"
[[ ! -e $METRICS ]] || fail "metrics file left after a clean shutdown"
RC=0; "$VEXOCTL" status 2>"$SB/ctl.err" >"$SB/ctl.out" || RC=$?
[[ $RC -eq 1 && ! -s $SB/ctl.out ]] || fail "vexoctl status without a client: status $RC"
grep -qxF "vexoctl: vexo-client is not running (no status file $STATUS)" "$SB/ctl.err" || fail "$(cat "$SB/ctl.err")"

# A killed client leaves its file behind; vexoctl sees through it.
: >"$SB/rules"
write_config "$CONFIG"
start_client "${PERIODS[@]}"
wait_until 10 test -e "$STATUS"
kill -KILL "$CLIENT_PID"; wait "$CLIENT_PID" 2>/dev/null || true
[[ -e $STATUS ]] || fail "a killed client left no status file"
RC=0; "$VEXOCTL" status --json 2>"$SB/ctl.err" >"$SB/ctl.out" || RC=$?
[[ $RC -eq 1 && ! -s $SB/ctl.out ]] || fail "vexoctl status on a stale file: status $RC"
grep -qF "is left from process $CLIENT_PID, which has ended" "$SB/ctl.err" || fail "$(cat "$SB/ctl.err")"
echo "PASS"
