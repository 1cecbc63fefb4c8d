#!/usr/bin/env bash
# The path watch under a default-deny policy: its echoes and their replies
# pass, so a pair cut one way still goes to relay and comes back direct when
# healed. Real wireguard-go, cuts are nftables drops in the hub's router.
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1, routes the underlay
#    ├─ n1 192.0.2.2      no policy
#    └─ n2 198.51.100.2   VEXO_POLICY: {"inbound": []} (nothing allowed)
#   test build: refresh 2 s, checks every 1 s, 12 s of silence, 10 s of hold,
#   5 s for a fresh direct try
#
#   1. direct both ways; n1's pings to n2 are refused, n2's to n1 answered
#   2. n2 pings n1 all along (a pair in use); n2 → n1 cut: n1 hears nothing
#      from n2 and tells it with echoes, which n2's policy lets in (its echo
#      rule counts them): both relay within seconds
#   3. healed: both direct again
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/sites.sh"
enter_sandbox "$@"
ov_need_nft "policies"
overlay_up userspace 2

mkdir -p "/etc/netns/${OV_NS[n2]}/vexo"
printf '{"inbound": []}\n' >"/etc/netns/${OV_NS[n2]}/vexo/policy.json"
FAST=(VEXO_TEST_REFRESH_MS=2000 VEXO_TEST_PATH_CHECK_MS=1000 VEXO_TEST_PATH_SILENCE_MS=12000
      VEXO_TEST_PATH_HOLD_MS=10000 VEXO_TEST_PATH_FIRST_MS=5000)
ov_start_client n2 "$CLIENT_TESTING" "${FAST[@]}" VEXO_POLICY=/etc/vexo/policy.json VEXO_TEST_HEARTBEAT_MS=1000
ov_start_client n1 "$CLIENT_TESTING" "${FAST[@]}"
N1=$(ov_config_value n1 assigned_ip) N2=$(ov_config_value n2 assigned_ip)
direct() { ov_has_allowed n1 n2 "$N2/32" && ov_has_allowed n2 n1 "$N1/32"; }
relayed() { ov_lacks_allowed n1 n2 "$N2/32" && ov_lacks_allowed n2 n1 "$N1/32"; }
echoes() { n2 nft list chain inet vexo inbound_self | sed -n 's/.*0x7665786f6563686f counter packets \([0-9]*\) .*/\1/p'; }

# 1.
ov_until 10 "n1 and n2 direct" direct
ov_ping n2 "$N1" >/dev/null || fail "n2 gets no reply from n1 (a connection it opened)"
before=$(ov_dropped n2 no_rule)
if n1 ping -n -c 2 -i 0.3 -W 1 "$N2" >/dev/null 2>&1; then fail "n2's policy let n1's ping in"; fi
ov_until 5 "n2 counts the refused pings ($before before)" ov_dropped_at_least n2 no_rule $((before + 2))

# 2. Without the echoes n2 would go on hearing n1 and stay direct.
n2 ping -n -q -i 0.2 -w 60 "$N1" >/dev/null 2>&1 &
PINGER=$!
sleep 2
ov_cut n2 n1
ov_until 15 "n1 and n2 relay each other after n2 → n1 was cut" relayed
kill "$PINGER" 2>/dev/null || true
wait "$PINGER" 2>/dev/null || true
grep -qxF "🔀 对等节点 $N1 无法直连，改经服务器中转" "$(ov_out n2)" || fail "n2 did not relay n1: $(cat "$(ov_out n2)")"
echoed() { local n; n=$(echoes); ((${n:-0} > 0)); }  # a listing may fail while the table changes
ov_until 5 "an echo of n1's came through n2's policy" echoed

# 3.
ov_heal n2 n1
ov_until 40 "n1 and n2 direct again after the heal" direct
ov_ping n2 "$N1" >/dev/null || fail "n2 gets no reply from n1 after the heal"
echo "PASS"
