#!/usr/bin/env bash
# Changes at the coordinator reach every node within seconds through the
# peer-list watch (VEXO_WATCH=1), with real userspace WireGuard and the
# shipped client, whose refresh is 5 minutes away: a node added, a route
# approved and withdrawn, a node removed (its routes with it), the node back.
# Each change's time, from the coordinator's change to the last node's
# interface showing it, goes to $OV_DIR/times (and the median and maximum are
# printed); each must be within 5 s.
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1 (UDP 10005)
#    ├─ n1 192.0.2.2     VEXO_WATCH=1 VEXO_ACCEPT_ROUTES=1   → 100.64.1.2
#    ├─ n2 198.51.100.2  VEXO_WATCH=1                        → 100.64.1.3
#    └─ n3 203.0.113.2   VEXO_WATCH=1, added and removed     → 100.64.1.4
#
# The full drawing is at the top of overlay.sh.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/sites.sh"
enter_sandbox "$@"
overlay_up userspace 3

ROUTE=100.96.5.0/24  # approved for n3 by the operator; n3 itself carries nothing
key() { ov_config_value "$1" wg_public_key; }
has_peer() { [[ $(ov_exec "$1" wg show wg0 peers) == *"$(key "$2")"* ]]; }
lacks_peer() { ! has_peer "$@"; }
# approved NODE: NODE has ROUTE on n3's peer and routes it into wg0.
approved() { ov_has_allowed "$1" n3 "$ROUTE" && ov_routed "$1" "$ROUTE"; }
unapproved() { ov_lacks_allowed "$1" n3 "$ROUTE" && ov_unrouted "$1" "$ROUTE"; }
ms_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%d", (b - a) * 1000}'; }
# joined_at NODE: when the coordinator took NODE's latest join (its log's time).
joined_at() {
  local t
  t=$(grep -F '"path":"/api/v1/network/join"' "$OV_DIR/coordinator.log" | grep -F "\"node_id\":\"${OV_ID[$1]}\"" |
    tail -1 | sed -n 's/.*"time":"\([^"]*\)".*/\1/p')
  [[ -n $t ]] || fail "no join of $1 in the coordinator's log"
  date -d "$t" +%s.%N
}
# reach WHAT T0 CMD...: until CMD succeeds, at most 5 s after T0 (in the
# clock of $EPOCHREALTIME); the time it took is recorded.
reach() {
  local what=$1 t0=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    (($(ms_since "$t0") < 5000)) || fail "$what: not within 5 s"
    sleep 0.02
  done
  echo "$(ms_since "$t0") $what" >>"$OV_DIR/times"
}
admin() { ov_admin POST "/api/v1/admin/$1" "$2" | grep -q '"success":true' || fail "admin/$1 $2 failed"; }
n3_routes() { printf '{"network_id":"net1","node_id":"%s","routes":["%s"]}' "${OV_ID[n3]}" "$ROUTE"; }
: >"$OV_DIR/times"

# 1. n1, then n2: n1 learns of n2 by its watch. With the watch on, n2's
#    start-up is the same as without it.
ov_start_client n1 "$CLIENT" VEXO_WATCH=1 VEXO_ACCEPT_ROUTES=1
ov_start_client n2 "$CLIENT" VEXO_WATCH=1
ov_start_lines n2 100.64.1.3 1 keys | diff -u - "$(ov_out n2)" || fail "n2's start-up differs with the watch on"
reach "n2 added, on n1" "$(joined_at n2)" has_peer n1 n2

for round in 1 2; do
  # 2. n3 joins: installed on n1 and n2, and the pair direct at once.
  ov_start_client n3 "$CLIENT" VEXO_WATCH=1
  t0=$(joined_at n3)
  reach "n3 added, on n1" "$t0" has_peer n1 n3
  reach "n3 added, on n2" "$t0" has_peer n2 n3
  ov_ping n1 100.64.1.4 >/dev/null || fail "n1 does not reach the added n3"
  ov_ping n2 100.64.1.4 >/dev/null || fail "n2 does not reach the added n3"

  # 3. A route approved for n3, then withdrawn: on and off the accepting n1;
  #    n2 does not accept routes and never has it.
  t0=$EPOCHREALTIME
  admin approve "$(n3_routes)"
  reach "route approved, on n1" "$t0" approved n1
  unapproved n2 || fail "n2 took the route without VEXO_ACCEPT_ROUTES: '$(ov_allowed n2 n3)'"
  t0=$EPOCHREALTIME
  admin withdraw "$(n3_routes)"
  reach "route withdrawn, on n1" "$t0" unapproved n1

  # 4. Approved again, then n3 removed: off both interfaces, its route gone.
  admin approve "$(n3_routes)"
  ov_until 5 "n1 routes the route again" approved n1
  t0=$EPOCHREALTIME
  admin remove "{\"node_id\":\"${OV_ID[n3]}\"}"
  reach "n3 removed, on n1" "$t0" lacks_peer n1 n3
  reach "n3 removed, on n2" "$t0" lacks_peer n2 n3
  unapproved n1 || fail "n1 kept the removed n3's route: '$(ov_wg0_routes n1)'"
  if out=$(n1 ping -n -c 1 -W 1 100.64.1.4 2>&1); then fail "n1 still reaches the removed n3: '$out'"; fi
  # n3 joins again in the next round.
  ov_stop_client n3 TERM
done

# 5. An idle watch keeps one connection beside the heartbeat's, no more.
for node in n1 n2; do
  conns=$(ov_exec "$node" ss -Htn state established '( dport = :10000 )' | wc -l)
  ((conns >= 1 && conns <= 2)) || fail "$node keeps $conns connections to the coordinator"
done

# 6. After its start-up, each client printed a summary line per change, nothing else.
for node in n1 n2; do
  extra=$(sed -n '/^   按 Ctrl+C 退出$/,$p' "$(ov_out "$node")" | tail -n +2 |
    grep -vxE '🔄 对等节点已更新: \+[0-9]+ ~[0-9]+ -[0-9]+' || true)
  [[ -z $extra ]] || fail "$node printed: $extra"
done
sort -n "$OV_DIR/times" | awk '{t[NR] = $1} END {
  m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
  printf "watch: %d changes, median %d ms, max %d ms\n", NR, m, t[NR]}'
cat "$OV_DIR/times"
for node in n1 n2; do ov_stop_cleanly "$node" wg0; done
overlay_down
echo PASS
