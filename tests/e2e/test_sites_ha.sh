#!/usr/bin/env bash
# Two routers for one site (high availability), with real wireguard-go: n1
# gives the prefix to one of them, preferring a direct path, then the lower
# node id; when the chosen one's path fails it moves to the other, and when
# neither is direct the hub carries it (to the router of the lower node id).
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1, routes the underlay
#    ├─ n1 192.0.2.2        accepts routes
#    ├─ n2 198.51.100.2     router of lb 198.51.100.128/25 at .129 (the LAN host's gateway)
#    └─ n3 203.0.113.2      router of lb too, at .131 (both on the LAN's bridge; host .130)
#   test build: refresh 2 s, checks every 1 s, 12 s of silence, 10 s of hold,
#   5 s for a fresh direct try
#
#   1. both direct: n2 (c0ffee…02) has the prefix on n1, n3 not; n1 reaches the LAN
#   2. n1 ↔ n2 cut both ways: the prefix moves to n3; n1 reaches the LAN through n3
#   3. n1 ↔ n3 cut too: on neither peer, the hub carries it (on n2's hub peer)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/sites.sh"
enter_sandbox "$@"
ov_need_nft "site routers"
overlay_up userspace 3
ov_site n2 lb 198.51.100.129/25 "$SITE_B_HOST"
ov_site n3 lb 198.51.100.131/25

FAST=(VEXO_ACCEPT_ROUTES=1 VEXO_TEST_REFRESH_MS=2000 VEXO_TEST_PATH_CHECK_MS=1000 VEXO_TEST_PATH_SILENCE_MS=12000
      VEXO_TEST_PATH_HOLD_MS=10000 VEXO_TEST_PATH_FIRST_MS=5000)
ov_start_client n2 "$CLIENT_TESTING" "${FAST[@]}" VEXO_ADVERTISE_ROUTES="$SITE_B"
ov_start_client n3 "$CLIENT_TESTING" "${FAST[@]}" VEXO_ADVERTISE_ROUTES="$SITE_B"
ov_start_client n1 "$CLIENT_TESTING" "${FAST[@]}"

on() {  # ROUTER: n1 gives the prefix to ROUTER's peer and not to the other's
  local other=n2
  [[ $1 == n2 ]] && other=n3
  ov_has_allowed n1 "$1" "$SITE_B" && ov_lacks_allowed n1 "$other" "$SITE_B"
}
on_neither() { ov_lacks_allowed n1 n2 "$SITE_B" && ov_lacks_allowed n1 n3 "$SITE_B"; }
# rx_from NODE: bytes n1's wg0 received from NODE's peer.
rx_from() { n1 wg show wg0 transfer | awk -v k="$(ov_config_value "$1" wg_public_key)" '$1 == k {print $2}'; }
# answers_via NODE WHAT: 10 pings from n1 to the LAN host are answered, and the
# replies came from NODE's peer.
answers_via() {
  local before after
  before=$(rx_from "$1")
  n1 ping -n -q -c 10 -i 0.05 -s 1000 -W 2 "$SITE_B_HOST" >/dev/null || fail "$2: n1's pings to the LAN host were lost"
  after=$(rx_from "$1")
  ((after - before >= 10 * 1000)) || fail "$2: only $((after - before)) bytes came back from $1's peer"
}

# 1.
ov_until 20 "n1 gives the prefix to n2, the lower node id" on n2
ov_ping n1 "$SITE_B_HOST" >/dev/null || fail "n1 gets no answer from the LAN host"
answers_via n2 "both direct"
ov_routed n1 "$SITE_B" || fail "n1 routes the prefix $(ov_wg0_routes n1 | grep -c "^$SITE_B ") times"

# 2.
ov_cut_both n1 n2
ov_until 25 "the prefix moves to n3 once n1 ↔ n2 is cut" on n3
ov_ping n1 "$SITE_B_HOST" >/dev/null || fail "n1 gets no answer from the LAN host through n3"
answers_via n3 "n2 cut"

# 3. The hub gives the prefix to the lower node id of its routers.
hub wg show hub0 allowed-ips | grep -q "^$(ov_config_value n2 wg_public_key)"$'\t'".* $SITE_B" ||
  fail "hub0 does not carry the prefix on n2's peer: '$(hub wg show hub0 allowed-ips)'"
ov_cut_both n1 n3
ov_until 25 "the prefix on neither router's peer once n1 ↔ n3 is cut too" on_neither
ov_ping n1 "$SITE_B_HOST" >/dev/null || fail "n1 gets no answer from the LAN host through the hub"
ov_routed n1 "$SITE_B" || fail "n1 routes the prefix $(ov_wg0_routes n1 | grep -c "^$SITE_B ") times through the hub"
echo PASS
