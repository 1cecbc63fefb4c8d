#!/usr/bin/env bash
# The self-repair of what a site's router adds to the host: a route into the
# interface deleted, its nftables table dropped (a host firewall reload), the
# link set down (which takes the routes with it) are put back with one line
# each, and the LANs talk again. Real wg, ip and nft, userspace WireGuard,
# test build with a path check every second.
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1, routes the underlay
#    ├─ n2 198.51.100.2              site B's router: lb 198.51.100.128/25 (host .130)
#    └─ n3 behind NAT r3 (keep)      site A's router: la 203.0.113.128/25 (host .130)
#   both accept routes; refresh every 2 s
#
# The full drawings are at the top of overlay.sh and sites.sh.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/sites.sh"
source "$(dirname "$0")/repair.sh"
enter_sandbox "$@"
ov_two_sites userspace

RUN=(VEXO_ACCEPT_ROUTES=1 VEXO_TEST_REFRESH_MS=2000 VEXO_TEST_PATH_CHECK_MS=1000)
ov_start_client n3 "$CLIENT_TESTING" "${RUN[@]}" VEXO_ADVERTISE_ROUTES="$SITE_A"
ov_start_client n2 "$CLIENT_TESTING" "${RUN[@]}" VEXO_ADVERTISE_ROUTES="$SITE_B"
ov_until 15 "n2 routes site A into wg0" ov_routed n2 "$SITE_A"
ov_until 15 "n3 routes site B into wg0" ov_routed n3 "$SITE_B"
ov_ping lb "$SITE_A_HOST" >/dev/null || fail "site B's host gets no answer from site A's"
sleep 2  # two checks: the routes and the table are seen as built

talk() {
  ov_ping lb "$SITE_A_HOST" >/dev/null || fail "after $1 site B's host gets no answer from site A's"
  ov_ping la "$SITE_B_HOST" >/dev/null || fail "after $1 site A's host gets no answer from site B's"
}

# 1. A route into the interface deleted by hand.
ov_repaired n2 "ip route del $SITE_A dev wg0" "🩹 修复 route ($SITE_A): ip route replace $SITE_A dev wg0"
ov_routed n2 "$SITE_A" || fail "n2 routes site A $(ov_wg0_routes n2 | grep -c "^$SITE_A ") times"
talk "the route's repair"

# 2. The router's table dropped: loaded again by the client's own loading.
ov_repaired n3 "nft delete table inet vexo" "🩹 修复 nftables (inet vexo): nft -f -"
[[ $(ov_nft_tables n3 | grep -cx 'inet vexo') == 1 ]] || fail "n3's tables: '$(ov_nft_tables n3)'"
talk "the table's repair"

# 3. The link set down takes its routes with it: the link goes up and the
#    routes come back.
ov_repaired n2 "ip link set wg0 down" "🩹 修复 link (wg0): ip link set wg0 up"
ov_until 5 "n2 routes site A again" ov_routed n2 "$SITE_A"
talk "the link's repair"
grep '失败' "$(ov_out n2)" "$(ov_out n3)" && fail "a failure line"

for node in n2 n3; do ov_stop_cleanly "$node" wg0; done
overlay_down
left=$(overlay_leftovers)
[[ -z $left ]] || fail "left behind: '$left'"
echo PASS
