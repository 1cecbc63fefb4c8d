#!/usr/bin/env bash
# Site to site when the direct path between the two routers fails: the LANs
# still talk through the hub, which carries each site's prefix on its router's
# peer; real wireguard-go, cuts are nftables drops in the hub's router.
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1, routes the underlay
#    ├─ n1 192.0.2.2                 accepts routes
#    ├─ n2 198.51.100.2              site B's router: lb 198.51.100.128/25 (host .130)
#    └─ n3 behind NAT r3 (keep)      site A's router: la 203.0.113.128/25 (host .130)
#   test build: refresh 2 s, checks every 1 s, 12 s of silence, 10 s of hold,
#   5 s for a fresh direct try (as test_cut_oneway.sh)
#
#   1. all direct: each router has the other's prefix on the other's peer
#   2. n2 → n3 dropped (one way) and n1 ↔ n3 both ways: the routers relay each
#      other, prefixes off the direct peers; the LANs talk, n1 reaches site A
#   3. healed: direct again, the prefixes back on the peers
#   4. n2 ↔ n3 dropped both ways: relay again, the LANs talk
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/sites.sh"
enter_sandbox "$@"
ov_two_sites userspace

FAST=(VEXO_ACCEPT_ROUTES=1 VEXO_TEST_REFRESH_MS=2000 VEXO_TEST_PATH_CHECK_MS=1000 VEXO_TEST_PATH_SILENCE_MS=12000
      VEXO_TEST_PATH_HOLD_MS=10000 VEXO_TEST_PATH_FIRST_MS=5000)
ov_start_client n3 "$CLIENT_TESTING" "${FAST[@]}" VEXO_ADVERTISE_ROUTES="$SITE_A"
ov_start_client n2 "$CLIENT_TESTING" "${FAST[@]}" VEXO_ADVERTISE_ROUTES="$SITE_B"
ov_start_client n1 "$CLIENT_TESTING" "${FAST[@]}"

direct() {  # both routers have the other's prefix on its direct peer
  ov_has_allowed n2 n3 "$SITE_A" && ov_has_allowed n3 n2 "$SITE_B"
}
relayed() {  # neither has: the hub's 0.0.0.0/0 takes the far site
  ov_lacks_allowed n2 n3 "$SITE_A" && ov_lacks_allowed n3 n2 "$SITE_B"
}
lans_talk() {
  ov_ping la "$SITE_B_HOST" || fail "$1: site A's host gets no answer from site B's"
  ov_ping lb "$SITE_A_HOST" || fail "$1: site B's host gets no answer from site A's"
}
# relay_bytes: what hub0 received from the two routers, in bytes.
relay_bytes() {
  local k2 k3
  k2=$(ov_config_value n2 wg_public_key) k3=$(ov_config_value n3 wg_public_key)
  hub wg show hub0 transfer | awk -v a="$k2" -v b="$k3" '$1 == a || $1 == b {n += $2} END {print n + 0}'
}
# through_hub WHAT: 20 pings of 1000 bytes between the LANs arrive at the hub.
through_hub() {
  local before after
  before=$(relay_bytes)
  ov_lan la ping -n -q -c 20 -i 0.05 -s 1000 -W 2 "$SITE_B_HOST" >/dev/null || fail "$1: pings lost between the LANs"
  after=$(relay_bytes)
  ((after - before > 2 * 20 * 1000)) || fail "$1: the hub got $((after - before)) bytes for 20 pings of 1000 bytes both ways"
}

# 1.
ov_until 20 "the routers have each other's prefix, direct" direct
lans_talk "direct"
ov_ping n1 "$SITE_A_HOST" >/dev/null || fail "n1 gets no answer from site A's host"

# 2. A one-way cut takes a silence limit on each end, in turn.
ov_cut n2 n3
ov_cut_both n1 n3
ov_until 40 "n2 and n3 relay each other after n2 → n3 was cut" relayed
lans_talk "cut one way"
through_hub "cut one way"
ov_until 20 "n1 relays site A after n1 ↔ n3 was cut" ov_lacks_allowed n1 n3 "$SITE_A"
ov_ping n1 "$SITE_A_HOST" >/dev/null || fail "n1 gets no answer from site A's host through the hub"
ov_routed n1 "$SITE_A" || fail "n1 routes site A $(ov_wg0_routes n1 | grep -c "^$SITE_A ") times while relayed"

# 3.
ov_heal n2 n3
ov_heal n1 n3
ov_until 40 "n2 and n3 direct again after the heal" direct
ov_until 40 "n1 has site A on n3's peer again" ov_has_allowed n1 n3 "$SITE_A"
lans_talk "healed"

# 4.
ov_cut_both n2 n3
ov_until 25 "n2 and n3 relay each other after n2 ↔ n3 was cut" relayed
lans_talk "cut both ways"
through_hub "cut both ways"
echo PASS
