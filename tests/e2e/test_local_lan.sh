#!/usr/bin/env bash
# Local endpoints with real wireguard-go: two nodes on one LAN behind one NAT
# router that masquerades with random ports and does not hairpin, both with
# VEXO_LOCAL_ENDPOINTS=1. The coordinator lists each at the router's public
# address with a port made up for the hub alone, which leads nowhere; each
# reports its LAN address, and the pair goes direct over the LAN.
#
#                        hub: vexo-coordinator, hub0
#                                   │
#                 r1 192.0.2.2 (masquerade random, no hairpin), LAN bridge
#                   ├ n1 eth0 100.80.1.2
#                   └ n2 eth0 100.80.1.3
#   test build; the default path watch periods, refresh every 2 s.
#
#   n1 first, then n2: both direct over the LAN within 10 s of n2's start, each
#   with the other's LAN address as its endpoint; while they ping each other
#   the hub relays nothing between them.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
enter_sandbox "$@"
ov_nat n1 random
ov_nat_shared n2 n1
overlay_up userspace 2
RUN=(VEXO_LOCAL_ENDPOINTS=1 VEXO_TEST_REFRESH_MS=2000 VEXO_METRICS_TEXTFILE=/run/metrics.prom)
VEXOCTL=$VEXO_BUILD_DIR/client-headless/vexoctl
key() { ov_config_value "$1" wg_public_key; }
# peer_row NODE PEER: "ENDPOINT ALLOWED-IPS" of PEER on NODE's interface.
peer_row() { ov_exec "$1" wg show wg0 dump | awk -F'\t' -v k="$(key "$2")" '$1 == k {print $3, $4}'; }
direct() { [[ $(peer_row "$1" "$2") == *" $(ov_config_value "$2" assigned_ip)/32" ]]; }

ov_start_client n1 "$CLIENT_TESTING" "${RUN[@]}"
ov_start_client n2 "$CLIENT_TESTING" "${RUN[@]}"
start=$EPOCHREALTIME
took=""
for ((i = 0; i < 300; i++)); do
  if direct n1 n2 && direct n2 n1; then
    took=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}')
    break
  fi
  sleep 0.1
done
echo "n1: n2 at $(peer_row n1 n2); n2: n1 at $(peer_row n2 n1)"
[[ -n $took ]] || fail "n1 ↔ n2 not both direct within 30 s of n2's start"
echo "n1 ↔ n2 direct over their LAN $took s after n2's start"
awk -v t="$took" 'BEGIN {exit !(t <= 10)}' || fail "direct only $took s after n2's start, not within 10 s"
[[ $(peer_row n1 n2) == "${OV_LAN[n2]}:51820 "* ]] || fail "n1 reaches n2 at '$(peer_row n1 n2)', not over the LAN"
[[ $(peer_row n2 n1) == "${OV_LAN[n1]}:51820 "* ]] || fail "n2 reaches n1 at '$(peer_row n2 n1)', not over the LAN"

read -r relayed0 _ < <(ov_relayed n1 n2)
burst=$(n1 ping -n -q -c 50 -i 0.02 -s 1000 "$(ov_config_value n2 assigned_ip)" | grep -o '[0-9]* received' || true)
read -r relayed _ < <(ov_relayed n1 n2)
echo "n1 → n2: 50 pings of 1000 bytes, $burst; the hub relayed $((relayed - relayed0)) packets between them"
[[ $burst == "50 received" ]] || fail "n1 → n2 burst: $burst of 50"
((relayed == relayed0)) || fail "the hub relayed $((relayed - relayed0)) packets between n1 and n2"

# The operator sees the kind of path: vexoctl's PATH column and the metrics.
ip2=$(ov_config_value n2 assigned_ip)
for ((i = 0; i < 100; i++)); do
  row=$(ov_exec n1 "$VEXOCTL" status | awk -v a="$ip2" '$1 == a {print $3, $4, $5}')
  [[ $row == "${OV_LAN[n2]}:51820 direct lan" ]] && break
  sleep 0.1
done
[[ $row == "${OV_LAN[n2]}:51820 direct lan" ]] || fail "vexoctl status on n1: $(ov_exec n1 "$VEXOCTL" status)"
grep -qxF "vexo_peer_path{network=\"\",peer=\"$ip2\",public_key=\"$(key n2)\",path=\"lan\"} 1" \
  "$OV_DIR/n1/run/metrics.prom" || fail "no path=\"lan\" in n1's metrics: $(grep vexo_peer_path "$OV_DIR/n1/run/metrics.prom")"

ov_stop_cleanly n1 wg0
ov_stop_cleanly n2 wg0
echo PASS
