#!/usr/bin/env bash
# Direct or relay, with the real `wg` and `ip`, userspace WireGuard and the
# stand-in coordinator, whose hub forwards between nodes. The clients keep
# their real timings (checks every 5 s, 15 s of silence, 45 s on relay at
# least); one run covers every case, as the state allows:
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1 (UDP 10005), routes the underlay
#    ├─ n1 192.0.2.2     test build, 2 s refresh   → 100.64.1.2
#    ├─ n2 198.51.100.2  vexo-client (shipped)     → 100.64.1.3
#    └─ n3 203.0.113.2   vexo-client (shipped)     → 100.64.1.4
#
#   a. n1 ↔ n2 blocked from the start (a blackhole rule in the hub's router):
#      both relay, and ping each other within 30 s of n2's report.
#   d. n3 joins at once: n2 does not know it before its first refresh (5 min
#      away), so n3 relays n2; both directions answer within 30 s of n3's report.
#   b. n1 ↔ n2 unblocked: both direct again (each has the other's /32, the
#      recovery line printed) within 60 s.
#   c. n1 ↔ n2 cut while direct: pings answered again within 30 s.
#   e. n1 ↔ n3 works all along: over more than a minute, no relay line and no
#      switch command between them.
# The last lines give the times measured and what n3's probing of n2 (relayed,
# its handshakes unanswered) cost on the wire.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
enter_sandbox "$@"
overlay_up userspace 3

WG=$(command -v wg)
relay_line() { printf '🔀 对等节点 %s 无法直连，改经服务器中转' "$1"; }
direct_line() { printf '🔀 对等节点 %s 已恢复直连' "$1"; }
declare -A IP=([n1]=100.64.1.2 [n2]=100.64.1.3 [n3]=100.64.1.4)
key() { ov_config_value "$1" wg_public_key; }
now() { printf '%s' "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.1f", b - a}'; }
count() { grep -cxF -- "$1" "$2" 2>/dev/null || true; }

# Every node's client runs `wg` through a wrapper that notes its arguments in
# the node's own /run, so the switches it makes can be counted.
for node in n1 n2 n3; do
  mkdir -p "$OV_DIR/$node/run/bin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>/run/wg-calls.log\nexec %s "$@"\n' "$WG" >"$OV_DIR/$node/run/bin/wg"
  chmod +x "$OV_DIR/$node/run/bin/wg"
done
WRAPPED=(PATH=/run/bin:/usr/sbin:/usr/bin:/sbin:/bin)
calls() { cat "$OV_DIR/$1/run/wg-calls.log" 2>/dev/null || true; }

# The direct path between n1 and n2 goes through the hub's router: a blackhole
# rule there drops it both ways, and nothing else.
cut_n1_n2() {
  hub ip rule add from "${OV_ADDR[n1]}" to "${OV_ADDR[n2]}" blackhole priority 100
  hub ip rule add from "${OV_ADDR[n2]}" to "${OV_ADDR[n1]}" blackhole priority 101
}
open_n1_n2() {
  hub ip rule del priority 100
  hub ip rule del priority 101
}
cut_n1_n2
if out=$(n1 ping -n -c 1 -W 1 "${OV_ADDR[n2]}" 2>&1); then fail "the blackhole rule lets n1 reach n2: '$out'"; fi
n1 ping -n -c 1 -W 2 "${OV_HUB_ADDR[n1]}" >/dev/null || fail "the blackhole rule cut n1 from the hub"
n2 ping -n -c 1 -W 2 "${OV_ADDR[n3]}" >/dev/null || fail "the blackhole rule cut n2 from n3"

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

# a, d. n1 first, then n2 and n3 at once.
ov_start_client n1 "$CLIENT_TESTING" "${WRAPPED[@]}" VEXO_TEST_REFRESH_MS=2000
ov_start_client n2 "$CLIENT" "${WRAPPED[@]}"
t2=$(now)
ov_start_client n3 "$CLIENT" "${WRAPPED[@]}"
t3=$(now)
a12=$(answered_by n1 "${IP[n2]}" "$t2" 30)
a21=$(answered_by n2 "${IP[n1]}" "$t2" 30)
d23=$(answered_by n2 "${IP[n3]}" "$t3" 30)
d32=$(answered_by n3 "${IP[n2]}" "$t3" 30)
ov_wait_line n1 "$(relay_line "${IP[n2]}")"
ov_wait_line n2 "$(relay_line "${IP[n1]}")"
ov_wait_line n3 "$(relay_line "${IP[n2]}")"
# Relayed: off the interface for a hold, then back as a probe without
# allowed IPs (still with the endpoint, to offer a handshake).
[[ $(peer_field n2 n1 4) == @(|"(none)") ]] || fail "n2 still routes n1 directly: '$(peer_field n2 n1 4)'"
[[ $(peer_field n3 n2 3) == @(|"${OV_ADDR[n2]}:51820") ]] || fail "n3's probe lost n2's endpoint: '$(peer_field n3 n2 3)'"
! grep -q '🔄' "$(ov_out n2)" "$(ov_out n3)" || fail "a refresh ran on n2 or n3"

# b. The path opens: both go back to direct, each with the other's /32.
open_n1_n2
tb=$(now)
ov_wait_line n1 "$(direct_line "${IP[n2]}")"
ov_wait_line n2 "$(direct_line "${IP[n1]}")"
b=$(since "$tb")
(($(awk -v s="$b" 'BEGIN {print (s <= 60)}'))) || fail "back to direct after $b s"
[[ $(peer_field n1 n2 4) == "${IP[n2]}/32" ]] || fail "n1 has n2 with '$(peer_field n1 n2 4)'"
[[ $(peer_field n2 n1 4) == "${IP[n1]}/32" ]] || fail "n2 has n1 with '$(peer_field n2 n1 4)'"
ov_ping n1 "${IP[n2]}" >/dev/null
hs=$(peer_field n1 n2 5)
((hs > 0)) || fail "n1 has no handshake with n2"

# c. The path is cut again while direct: both sides switch, then pings pass.
cut_n1_n2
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
  calls "$1" | grep -F "$(key "$2") allowed-ips" | grep -v 'persistent-keepalive' &&
    fail "$1 ran a switch command for $2"
  [[ $(peer_field "$1" "$2" 4) == "${IP[$2]}/32" ]] || fail "$1 has $2 with '$(peer_field "$1" "$2" 4)'"
done
ov_ping n1 "${IP[n3]}" >/dev/null
ov_ping n3 "${IP[n1]}" >/dev/null
((${#OV_PID[@]} == 3)) || fail "a client ended"

# n3 has kept n2 on relay all this time, as a probe once its hold was over:
# its endpoint and keep-alive make WireGuard offer a handshake every 5 s or so,
# which n2, which does not know n3, cannot answer.
probe_tx0=$(peer_field n3 n2 7)
[[ -n $probe_tx0 ]] || fail "n3 does not probe n2: $(ov_exec n3 wg show wg0 dump | tail -n +2)"
probe_t0=$(now)
sleep 20
probe_s=$(since "$probe_t0")
probe_bytes=$(($(peer_field n3 n2 7) - probe_tx0))
((probe_bytes > 0)) || fail "n3 stopped probing n2"

for node in n1 n2 n3; do
  ov_stop_client "$node" TERM
  [[ $RC -eq 0 ]] || fail "$node exited with status $RC"
  [[ ! -s $OV_DIR/$node.err ]] || fail "$node wrote to stderr: '$(cat "$OV_DIR/$node.err")'"
done
echo "(a) blocked from the start: n1→n2 answered ${a12} s, n2→n1 ${a21} s after n2's report"
echo "(b) unblocked: both direct again after ${b} s"
echo "(c) cut while direct: relay lines on n1 after ${c1} s, on n2 after ${c2} s; n1→n2 answered ${c12} s, n2→n1 ${c21} s after the cut"
echo "(d) late joiner: n2→n3 answered ${d23} s, n3→n2 ${d32} s after n3's report"
echo "relayed peer probing: ${probe_bytes} bytes sent in ${probe_s} s ($(awk -v b="$probe_bytes" -v s="$probe_s" 'BEGIN {printf "%.1f", b / s}') B/s)"
echo PASS
