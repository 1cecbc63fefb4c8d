#!/usr/bin/env bash
# Direct or relay across NAT, with real wireguard-go. Every site sits behind a
# masquerading router of its own; the coordinator gives each node's endpoint as
# the hub hears it from.
#
#                          hub: vexo-coordinator, hub0, the internet between sites
#    ┌───────────────────────────┼──────────────────────────────┐
#   r1 192.0.2.2 (ports kept)   r2 198.51.100.2 (ports kept)   r3 203.0.113.2 (random ports)
#    └ n1 100.80.1.2             └ n2 100.80.2.2                └ n3 100.80.3.2
#   test build; periods: checks every 1 s, 12 s of silence, 10 s of hold, 5 s for
#   a fresh direct try, refresh 2 s
#
#   1. n3 first, then n1. The peer lists carry n3's endpoint as the hub hears
#      it (a port its NAT made up for the hub alone) and n1's router address
#      with the port kept. n1 ↔ n3 never works directly: both on relay within
#      a fresh try and a check of the later install, agreeing, and pinging
#      each other through the hub.
#   2. n2 joins. n1 ↔ n2 go direct through their NATs (each router lets the
#      other's packets in once its own node has sent to them): each has the
#      other's router address and port 51820, and while they ping each other
#      the hub relays nothing between them and hears only keep-alives.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/agreement.sh"
enter_sandbox "$@"
ov_nat n1 keep
ov_nat n2 keep
ov_nat n3 random
overlay_up userspace 3
ag_timing 1000 12000 10000 5000
RUN=("${AG_ENV[@]}" VEXO_TEST_REFRESH_MS=2000)
key() { ov_config_value "$1" wg_public_key; }
# hub_endpoint NODE: where the hub hears NODE from ("" before it has).
hub_endpoint() { hub wg show hub0 endpoints | awk -F'\t' -v k="$(key "$1")" '$1 == k && $2 != "(none)" {print $2}'; }
# listed_endpoint NODE: NODE's endpoint in the coordinator's peer list.
listed_endpoint() {
  ov_admin GET "/api/v1/network/peers?network_id=net1" |
    tr '{' '\n' | grep -F "\"public_key\":\"$(key "$1")\"" | sed -n 's/.*"endpoint":"\([^"]*\)".*/\1/p'
}
# peer_endpoint NODE PEER: the endpoint NODE's interface has for PEER.
peer_endpoint() { ov_exec "$1" wg show wg0 endpoints | awk -F'\t' -v k="$(key "$2")" '$1 == k {print $2}'; }

# 1.
ov_start_client n3 "$CLIENT_TESTING" "${RUN[@]}"
for ((i = 0; i < 100; i++)); do [[ -n $(hub_endpoint n3) ]] && break; sleep 0.1; done
ep3=$(hub_endpoint n3)
[[ $ep3 == "${OV_ADDR[n3]}:"* ]] || fail "the hub hears n3 from '$ep3', not from its router ${OV_ADDR[n3]}"
ov_start_client n1 "$CLIENT_TESTING" "${RUN[@]}"
t1=$EPOCHREALTIME
ag_start n1 n3
# n3 installs n1 only at its next refresh.
AG_AT=$t1 ag_event install "$(awk -v b="$AG_NEVER" 'BEGIN {print b + 2}')"
install_at=$AG_LAST_EVENT
[[ $(listed_endpoint n3) == "$ep3" ]] || fail "n3 is listed at '$(listed_endpoint n3)', the hub hears it from '$ep3'"
for ((i = 0; i < 50; i++)); do [[ -n $(hub_endpoint n1) ]] && break; sleep 0.1; done
[[ $(hub_endpoint n1) == "${OV_ADDR[n1]}:51820" ]] || fail "the hub hears n1 from '$(hub_endpoint n1)', not ${OV_ADDR[n1]}:51820"
[[ $(listed_endpoint n1) == "${OV_ADDR[n1]}:51820" ]] || fail "n1 is listed at '$(listed_endpoint n1)'"
ag_wait_both relay "$(awk -v b="$AG_NEVER" 'BEGIN {print int(b) + 12}')" || true
# Past one hold, so that a return to probing shows too.
ag_sleep_until "$install_at" "$(awk -v n="$AG_NEVER" -v h="$AG_HOLD" 'BEGIN {print n + h + 12}')"
ag_stop
ag_report
[[ $(ag_mode n1) == r && $(ag_mode n3) == r ]] || fail "n1 ↔ n3 not both on relay at the end"
ag_check_avail "n1 ↔ n3 through the hub"

# 2.
ov_start_client n2 "$CLIENT_TESTING" "${RUN[@]}"
t2=$EPOCHREALTIME
ag_start n1 n2
AG_AT=$t2 ag_event open
direct=1
ag_wait_both direct 20 || direct=0
ag_check "$direct" "n1 ↔ n2 behind port-keeping NATs: not both direct within 20 s of n2's start"
[[ $(peer_endpoint n1 n2) == "${OV_ADDR[n2]}:51820" ]] || ag_check 0 "n1 reaches n2 at '$(peer_endpoint n1 n2)'"
[[ $(peer_endpoint n2 n1) == "${OV_ADDR[n1]}:51820" ]] || ag_check 0 "n2 reaches n1 at '$(peer_endpoint n2 n1)'"
# hub_rx NODE: bytes the hub has received from NODE.
hub_rx() { hub wg show hub0 transfer | awk -F'\t' -v k="$(key "$1")" '$1 == k {print $2}'; }
read -r relayed0 _ < <(ov_relayed n1 n2)
rx1=$(hub_rx n1) rx2=$(hub_rx n2)
burst=$(n1 ping -n -q -c 100 -i 0.02 -s 1000 "$(ov_config_value n2 assigned_ip)" | grep -o '[0-9]* received' || true)
read -r relayed _ < <(ov_relayed n1 n2)
heard=$(($(hub_rx n1) - rx1 + $(hub_rx n2) - rx2))
echo "n1 → n2: 100 pings of 1000 bytes, $burst; the hub relayed $((relayed - relayed0)) packets between them and heard $heard bytes from both"
ag_check "$([[ $burst == "100 received" ]] && echo 1)" "n1 → n2 burst: $burst of 100"
ag_check "$([[ $((relayed - relayed0)) -eq 0 ]] && echo 1)" "the hub relayed $((relayed - relayed0)) packets between n1 and n2"
# 200 packets of over 1 kB each crossed between them; keep-alives and a
# handshake are a few hundred bytes.
ag_check "$((heard < 2000))" "the hub heard $heard bytes from n1 and n2 during the burst"
ag_sleep_until "$AG_LAST_EVENT" 25
ag_stop
ag_report
ag_check_avail
[[ $(ag_mode n1) == d && $(ag_mode n2) == d ]] || ag_check 0 "n1 ↔ n2 not both direct 25 s after n2's start"
# n3 still relays both, and they it.
for pair in "n3 n1" "n3 n2" "n1 n3" "n2 n3"; do
  set -- $pair
  ov_exec "$1" wg show wg0 dump | awk -F'\t' -v k="$(key "$2")" -v ip="$(ov_config_value "$2" assigned_ip)/32" \
    '$1 == k && $4 == ip {found = 1} END {exit found}' || ag_check 0 "$1 has $2 direct at the end"
done

ag_finish n1 n2 n3
echo PASS
