#!/usr/bin/env bash
# The path watch's echoes on their own (vexo-echo-probe): which socket opens,
# what answers a run, and which of the far end's echoes tell this end that the
# far end doubts the path. Two namespaces joined by two links:
#
#   A vexo-ea-PID                         B vexo-eb-PID
#   a1 198.51.100.1/24 ──── veth ──── b1 198.51.100.2/24   (B listens here)
#   a2 203.0.113.1/24  ──── veth ──── b2 203.0.113.2/24
#
#   1. answered at once: one echo, which tells B nothing
#   2. B does not answer: A's run goes unanswered, and its echoes after the
#      first tell B, on the link it is bound to
#   3. the same over the other link: B, bound to b1, hears none of it
#   4. ordinary pings, unanswered: no mark, so nothing told
#   5. A with a ping socket only (no CAP_NET_RAW, a ping group range that
#      admits root): its runs work, but it is never told
#   6. A with neither: no socket
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
PROBE=$VEXO_BUILD_DIR/tests/vexo-echo-probe
[[ -x $PROBE ]] || fail "$PROBE is not built"
command -v setpriv >/dev/null || skip "setpriv (util-linux) is not installed"
A=vexo-ea-$$ B=vexo-eb-$$
ip netns add "$A"
ip netns add "$B"
trap 'ip netns del "$A" 2>/dev/null; ip netns del "$B" 2>/dev/null; sandbox_cleanup' EXIT
for i in 1 2; do
  ip link add "a$i" netns "$A" type veth peer name "b$i" netns "$B"
done
ip -n "$A" addr add 198.51.100.1/24 dev a1
ip -n "$B" addr add 198.51.100.2/24 dev b1
ip -n "$A" addr add 203.0.113.1/24 dev a2
ip -n "$B" addr add 203.0.113.2/24 dev b2
for ns in "$A" "$B"; do
  for l in lo $(ip -n "$ns" -o link show | awk -F': ' '$2 != "lo" {sub("@.*", "", $2); print $2}'); do
    ip -n "$ns" link set "$l" up
  done
done
a() { ip netns exec "$A" "$@"; }
b() { ip netns exec "$B" "$@"; }
# Without CAP_NET_RAW, as a host that grants the client none.
noraw() { setpriv --inh-caps=-net_raw --bounding-set=-net_raw "$@"; }

# case_ NAME ANSWERS(1|0) WANT_A WANT_B A_CMD...: B listens on b1 for 2.4 s
# (answering echoes or not) while A runs A_CMD; each end's lines must be
# WANT_A and WANT_B ("|" between lines; B's told lines once each).
case_() {
  local name=$1 answers=$2 want_a=$3 want_b=$4 got_a got_b
  shift 4
  b sysctl -qw net.ipv4.icmp_echo_ignore_all=$((1 - answers))
  b "$PROBE" b1 2.4 >"$SB/b.out" &
  local bpid=$!
  sleep 0.3
  got_a=$(a "$@" | paste -sd'|')
  wait "$bpid"
  got_b=$(awk '!seen[$0]++' "$SB/b.out" | paste -sd'|')
  [[ $got_a == "$want_a" ]] || fail "$name: A printed '$got_a', want '$want_a'"
  [[ $got_b == "$want_b" ]] || fail "$name: B printed '$got_b', want '$want_b'"
  echo "ok: $name"
}
case_ "1. answered" 1 "raw, hears|answered 198.51.100.2" "raw, hears" "$PROBE" a1 1.8 198.51.100.2
case_ "2. unanswered" 0 "raw, hears|unanswered 198.51.100.2" "raw, hears|told 198.51.100.1" "$PROBE" a1 1.8 198.51.100.2
case_ "3. over the other link" 0 "raw, hears|unanswered 203.0.113.2" "raw, hears" "$PROBE" a2 1.8 203.0.113.2
case_ "4. ordinary pings" 0 "" "raw, hears" sh -c 'ping -n -q -c 5 -i 0.2 -W 1 198.51.100.2 >/dev/null || true'

a sysctl -qw net.ipv4.ping_group_range="0 2147483647"
case_ "5a. ping socket, answered" 1 "ping|answered 198.51.100.2" "raw, hears" noraw "$PROBE" a1 1.8 198.51.100.2
# B's run to A goes unanswered, and A, with a ping socket, hears none of it.
a sysctl -qw net.ipv4.icmp_echo_ignore_all=1
a noraw "$PROBE" a1 2.4 >"$SB/a.out" &
apid=$!
sleep 0.3
got=$(b "$PROBE" b1 1.8 198.51.100.1 | paste -sd'|')
wait "$apid"
[[ $got == "raw, hears|unanswered 198.51.100.1" ]] || fail "5b. B printed '$got'"
[[ $(paste -sd'|' "$SB/a.out") == ping ]] || fail "5b. A, with a ping socket, printed '$(paste -sd'|' "$SB/a.out")'"
echo "ok: 5b. a ping socket is never told"

a sysctl -qw net.ipv4.ping_group_range="1 0"
got=$(a noraw "$PROBE" a1 0.5 198.51.100.2 | paste -sd'|')
[[ $got == none ]] || fail "6. neither socket: A printed '$got'"
echo "ok: 6. no socket"
echo PASS
