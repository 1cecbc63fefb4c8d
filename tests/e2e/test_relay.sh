#!/usr/bin/env bash
# Direct or relay, with the real `wg` and `ip`, userspace WireGuard and the
# stand-in coordinator, whose hub forwards between nodes. The clients keep
# their real timings (checks every 5 s, 15 s of silence, 45 s on relay at
# least, 5 s for a fresh direct try); one run covers every case, as the state
# allows:
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1 (UDP 10005), routes the underlay
#    ├─ n1 192.0.2.2     test build, 2 s refresh   → 100.64.1.2
#    ├─ n2 198.51.100.2  vexo-client (shipped)     → 100.64.1.3
#    └─ n3 203.0.113.2   vexo-client (shipped)     → 100.64.1.4
#
#   a. n1 ↔ n2 blocked from the start (nftables drops in the hub's router):
#      both relay, and ping each other within 30 s of n2's report.
#   d. n3 joins at once: n2 does not know it before its first refresh (5 min
#      away), so n3 relays n2; both directions answer within 30 s of n3's report.
#   b. n1 ↔ n2 unblocked: both direct again (each has the other's /32, the
#      recovery line printed) within the hold and 30 s.
#   c. n1 ↔ n2 cut while direct: pings answered again within 30 s.
#   e. n1 ↔ n3 works all along: over more than a minute, no relay line and no
#      switch command between them.
# n1 ↔ n2 is recorded throughout (agreement.sh): the two ends agree within one
# silence limit and one check of each change. The last lines give the times
# measured and what n3's probing of n2 (relayed, its handshakes unanswered)
# cost on the wire.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/agreement.sh"
enter_sandbox "$@"
overlay_up userspace 3
ag_timing 5000 15000 45000 5000

relay_line() { printf '🔀 对等节点 %s 无法直连，改经服务器中转' "$1"; }
direct_line() { printf '🔀 对等节点 %s 已恢复直连' "$1"; }
declare -A IP=([n1]=100.64.1.2 [n2]=100.64.1.3 [n3]=100.64.1.4)
key() { ov_config_value "$1" wg_public_key; }
now() { printf '%s' "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}'; }
count() { grep -cxF -- "$1" "$2" 2>/dev/null || true; }

# Every node's client runs `wg` through a wrapper that notes its arguments in
# the node's own /run, so the switches it makes can be counted.
ag_wrap_wg n1 n2 n3

# The direct path between n1 and n2 goes through the hub's router: drops
# there cut it both ways, and nothing else.
ov_cut_both n1 n2
if out=$(n1 ping -n -c 1 -W 1 "${OV_ADDR[n2]}" 2>&1); then fail "the cut lets n1 reach n2: '$out'"; fi
n1 ping -n -c 1 -W 2 "${OV_HUB_ADDR[n1]}" >/dev/null || fail "the cut took n1 off the hub"
n2 ping -n -c 1 -W 2 "${OV_ADDR[n3]}" >/dev/null || fail "the cut took n2 off n3"

# answered_by NODE ADDRESS START LIMIT: one echo at a time until one is
# answered, at most LIMIT seconds after START; prints the seconds taken.
answered_by() {
  local node=$1 dest=$2 start=$3 limit=$4
  until ov_exec "$node" ping -n -c 1 -W 1 "$dest" >/dev/null 2>&1; do
    (($(awk -v s="$(since "$start")" -v l="$limit" 'BEGIN {print (s >= l)}'))) &&
      fail "$node got no answer from $dest within $limit s (at $(since "$start") s)"
    sleep 0.2
  done
  since "$start"
}
# peer_field NODE PEER_NODE FIELD: a field (dump column) of NODE's peer PEER_NODE.
peer_field() { ov_exec "$1" wg show wg0 dump | awk -F'\t' -v k="$(key "$2")" -v f="$3" '$1 == k {print $f}'; }
# relays NODE PEER_NODE: NODE does not have PEER_NODE direct (with its /32).
relays() { [[ $(peer_field "$1" "$2" 4) != "${IP[$2]}/32" ]]; }

# a, d. n1 first, then n2 and n3 at once. n1 installs n2 at its next refresh.
ov_start_client n1 "$CLIENT_TESTING" "${AG_WRAPPED[@]}" VEXO_TEST_REFRESH_MS=2000
ov_start_client n2 "$CLIENT" "${AG_WRAPPED[@]}"
t2=$(now)
ag_start n1 n2
AG_AT=$t2 ag_event install "$(awk -v b="$AG_NEVER" 'BEGIN {print b + 2}')"
ov_start_client n3 "$CLIENT" "${AG_WRAPPED[@]}"
t3=$(now)
a12=$(answered_by n1 "${IP[n2]}" "$t2" 30)
a21=$(answered_by n2 "${IP[n1]}" "$t2" 30)
d23=$(answered_by n2 "${IP[n3]}" "$t3" 30)
d32=$(answered_by n3 "${IP[n2]}" "$t3" 30)
ov_wait_line n1 "$(relay_line "${IP[n2]}")"
ov_wait_line n2 "$(relay_line "${IP[n1]}")"
ov_wait_line n3 "$(relay_line "${IP[n2]}")"
relays n2 n1 || fail "n2 still routes n1 directly: '$(peer_field n2 n1 4)'"
relays n3 n2 || fail "n3 still routes n2 directly: '$(peer_field n3 n2 4)'"
! grep -q '🔄' "$(ov_out n2)" "$(ov_out n3)" || fail "a refresh ran on n2 or n3"
probe_t0=$(now)
probe_b0=$(ov_wire_bytes n3 n2)

# b. The path opens, within the hold: both go back to direct, each with the
#    other's /32.
ov_heal n1 n2
ag_event heal_early
tb=$(now)
ag_wait_both direct "$AG_BACK_EARLY" || fail "n1 and n2 not both direct $AG_BACK_EARLY s after the heal"
ov_wait_line n1 "$(direct_line "${IP[n2]}")"
ov_wait_line n2 "$(direct_line "${IP[n1]}")"
b=$(since "$tb")
[[ $(peer_field n1 n2 4) == "${IP[n2]}/32" ]] || fail "n1 has n2 with '$(peer_field n1 n2 4)'"
[[ $(peer_field n2 n1 4) == "${IP[n1]}/32" ]] || fail "n2 has n1 with '$(peer_field n2 n1 4)'"
ov_ping n1 "${IP[n2]}" >/dev/null
hs=$(peer_field n1 n2 5)
((hs > 0)) || fail "n1 has no handshake with n2"

# c. The path is cut again while direct: both sides switch, then pings pass.
ov_cut_both n1 n2
ag_event cut2
tc=$(now)
ov_wait_line n1 "$(relay_line "${IP[n2]}")" 2
c1=$(since "$tc")
ov_wait_line n2 "$(relay_line "${IP[n1]}")" 2
c2=$(since "$tc")
c12=$(answered_by n1 "${IP[n2]}" "$tc" 30)
c21=$(answered_by n2 "${IP[n1]}" "$tc" 30)

# e. n1 and n3 reached each other directly all along: no relay line and no
#    switch command between them, for more than a minute.
while (($(awk -v s="$(since "$t3")" 'BEGIN {print (s < 62)}'))); do sleep 1; done
for pair in "n1 n3" "n3 n1"; do
  set -- $pair
  grep -F "${IP[$2]}" "$(ov_out "$1")" | grep -q '🔀' && fail "$1 switched ${IP[$2]}: $(grep '🔀' "$(ov_out "$1")")"
  ag_wg_calls "$1" | grep -F "$(key "$2")" |
    grep -vxF "set wg0 peer $(key "$2") allowed-ips ${IP[$2]}/32 endpoint ${OV_ADDR[$2]}:51820 persistent-keepalive 5" &&
    fail "$1 ran a switch command for $2"
  [[ $(peer_field "$1" "$2" 4) == "${IP[$2]}/32" ]] || fail "$1 has $2 with '$(peer_field "$1" "$2" 4)'"
done
ov_ping n1 "${IP[n3]}" >/dev/null
ov_ping n3 "${IP[n1]}" >/dev/null
((${#OV_PID[@]} == 3)) || fail "a client ended"

# n3 has kept n2 on relay all this time, probing for a handshake at the
# latest once its hold is over, which n2 cannot answer; what that sent is
# counted in the hub's router.
probe_limit=$(awk -v h="$AG_HOLD" 'BEGIN {print h + 15}')
until (($(ov_wire_bytes n3 n2) > probe_b0)); do
  (($(awk -v s="$(since "$probe_t0")" -v l="$probe_limit" 'BEGIN {print (s >= l)}'))) &&
    fail "n3 sent n2 nothing in the $probe_limit s after relaying it"
  sleep 0.5
done
probe_s=$(since "$probe_t0")
probe_bytes=$(($(ov_wire_bytes n3 n2) - probe_b0))
relays n3 n2 || fail "n3 routes n2 directly, which never answered"

ag_stop
ag_report
ag_finish n1 n2 n3
echo "(a) blocked from the start: n1→n2 answered ${a12} s, n2→n1 ${a21} s after n2's report"
echo "(b) unblocked: both direct again after ${b} s (with the recovery lines)"
echo "(c) cut while direct: relay lines on n1 after ${c1} s, on n2 after ${c2} s; n1→n2 answered ${c12} s, n2→n1 ${c21} s after the cut"
echo "(d) late joiner: n2→n3 answered ${d23} s, n3→n2 ${d32} s after n3's report"
echo "relayed peer probing: ${probe_bytes} bytes sent in ${probe_s} s ($(awk -v b="$probe_bytes" -v s="$probe_s" 'BEGIN {printf "%.1f", b / s}') B/s)"
echo PASS
