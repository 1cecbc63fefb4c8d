#!/usr/bin/env bash
# Site to site with the real `wg`, `ip` and `nft`, userspace WireGuard and the
# stand-in coordinator, whose hub carries each site's prefix on its router's
# peer:
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1, routes the underlay
#    ├─ n1 192.0.2.2                 accepts routes; its own LAN lc 198.51.100.128/25
#    │                               (host .140) overlaps site B's prefix
#    ├─ n2 198.51.100.2              site B's router: lb 198.51.100.128/25 (host .130)
#    └─ n3 behind NAT r3 (keep)      site A's router: la 203.0.113.128/25 (host .130)
#   test build, refresh every 2 s; every node accepts routes
#
#   1. the coordinator lists each router's prefix and the hub carries it
#   2. LAN to LAN both ways, router to the far LAN, n1 to site A
#   3. n1 keeps its own LAN: site B's prefix is not installed there
#   4. the routers forward and have one table each; n1 has none
#   5. a prefix withdrawn at the coordinator is gone everywhere within a refresh
#   6. site A's router killed (SIGKILL) and started again: one table, one route,
#      its prefix back everywhere, the LANs talk again
#   7. SIGTERM: the table and the routes go, forwarding stays on
#   8. the coordinator down, n1 starts again from its cache (VEXO_CACHED_START):
#      site A's prefix, kept in the cache, is installed and reachable at once
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/sites.sh"
enter_sandbox "$@"
ov_two_sites userspace
ov_site n1 lc 198.51.100.129/25 198.51.100.140

ACCEPT=(VEXO_ACCEPT_ROUTES=1 VEXO_TEST_REFRESH_MS=2000)
start_n3() { ov_start_client n3 "$CLIENT_TESTING" "${ACCEPT[@]}" VEXO_ADVERTISE_ROUTES="$SITE_A"; }
start_n3
ov_start_client n2 "$CLIENT_TESTING" "${ACCEPT[@]}" VEXO_ADVERTISE_ROUTES="$SITE_B"
CACHED=(VEXO_CACHED_START=1 STATE_DIRECTORY=/run/state)
ov_start_client n1 "$CLIENT_TESTING" "${ACCEPT[@]}" "${CACHED[@]}"

# 1.
# routes_of NODE: the routes the coordinator lists for NODE in net1, as JSON
# (its keys come sorted: "routes" follows "public_key"); nothing for none.
routes_of() {
  ov_admin GET "/api/v1/network/peers?network_id=net1" | grep -o "\"node_id\":\"${OV_ID[$1]}\"[^}]*" |
    sed -n 's/.*"routes":\(\[[^]]*\]\).*/\1/p'
}
listed() { [[ $(routes_of "$1") == "$2" ]]; }
hub_allowed() { hub wg show hub0 allowed-ips | awk -v k="$(ov_config_value "$1" wg_public_key)" '$1 == k {$1 = ""; print substr($0, 2)}'; }
hub_has() { [[ $(hub_allowed "$1") == "$2" ]]; }
ov_until 5 "the coordinator lists n2's routes" listed n2 "[\"$SITE_B\"]"
ov_until 5 "the coordinator lists n3's routes" listed n3 "[\"$SITE_A\"]"
[[ -z $(routes_of n1) ]] || fail "n1 advertises nothing, yet the coordinator lists '$(routes_of n1)'"
hub_has n2 "$(ov_config_value n2 assigned_ip)/32 $SITE_B" || fail "hub0 has n2 with '$(hub_allowed n2)'"
hub_has n3 "$(ov_config_value n3 assigned_ip)/32 $SITE_A" || fail "hub0 has n3 with '$(hub_allowed n3)'"
for prefix in "$SITE_A" "$SITE_B"; do
  [[ $(hub ip -4 route show "$prefix") == "$prefix dev hub0 "* ]] || fail "the hub does not route $prefix into hub0"
done

# 2. n2 installs n3's prefix at its first refresh after n3's report.
ov_until 10 "n2 has site A on n3's peer" ov_has_allowed n2 n3 "$SITE_A"
ov_until 10 "n1 routes site A into wg0" ov_routed n1 "$SITE_A"
ov_ping la "$SITE_B_HOST" || fail "site A's host gets no answer from site B's"
ov_ping lb "$SITE_A_HOST" || fail "site B's host gets no answer from site A's"
ov_ping n2 "$SITE_A_HOST" || fail "n2 gets no answer from site A's host"
ov_ping n3 "$SITE_B_HOST" || fail "n3 gets no answer from site B's host"
ov_ping n1 "$SITE_A_HOST" || fail "n1 gets no answer from site A's host"
ov_routed n2 "$SITE_A" || fail "n2 routes site A $(ov_wg0_routes n2 | grep -c "^$SITE_A ") times"

# 3. The same prefix behind n2 and on n1's own link: n1's own LAN wins.
ov_lacks_allowed n1 n2 "$SITE_B" || fail "n1 put site B on n2's peer over its own LAN: '$(ov_allowed n1 n2)'"
ov_unrouted n1 "$SITE_B" || fail "n1 routes its own LAN's prefix into wg0: '$(ov_wg0_routes n1)'"
[[ $(n1 ip -4 route get "$SITE_B_HOST") == *" dev lan-lc "* ]] || fail "n1 sends $SITE_B_HOST elsewhere: '$(n1 ip -4 route get "$SITE_B_HOST")'"
ov_ping n1 198.51.100.140 >/dev/null || fail "n1 lost its own LAN host"

# 4.
for node in n2 n3; do
  [[ $(ov_exec "$node" sysctl -n net.ipv4.ip_forward) == 1 ]] || fail "$node does not forward"
  [[ $(ov_nft_tables "$node" | grep -cx 'inet vexo') == 1 ]] || fail "$node's tables: '$(ov_nft_tables "$node")'"
done
if ov_nft_tables n1 | grep -qx 'inet vexo'; then fail "n1 carries nothing, yet has table inet vexo"; fi

# 5.
ov_admin POST /api/v1/admin/withdraw \
  "{\"network_id\":\"net1\",\"node_id\":\"${OV_ID[n3]}\",\"routes\":[\"$SITE_A\"]}" | grep -q '"withdrawn":1' ||
  fail "the coordinator did not withdraw site A"
[[ -z $(hub ip -4 route show "$SITE_A") ]] || fail "the hub still routes site A after its withdrawal"
for node in n1 n2; do
  ov_until 10 "$node drops withdrawn site A" ov_unrouted "$node" "$SITE_A"
  ov_lacks_allowed "$node" n3 "$SITE_A" || fail "$node keeps withdrawn site A on n3's peer: '$(ov_allowed "$node" n3)'"
done

# 6. n3 joins again and advertises again, which approves site A again.
ov_stop_client n3 KILL
start_n3
[[ $(ov_nft_tables n3 | grep -cx 'inet vexo') == 1 ]] || fail "n3's tables after SIGKILL and start: '$(ov_nft_tables n3)'"
ov_until 5 "n3 routes site B once after its restart" ov_routed n3 "$SITE_B"
ov_until 5 "n3's restart advertises site A again" listed n3 "[\"$SITE_A\"]"
ov_until 10 "n2 has site A again on n3's peer" ov_has_allowed n2 n3 "$SITE_A"
ov_until 10 "n1 routes site A again" ov_routed n1 "$SITE_A"
ov_ping la "$SITE_B_HOST" || fail "site A's host gets no answer from site B's after n3's restart"
ov_ping lb "$SITE_A_HOST" || fail "site B's host gets no answer from site A's after n3's restart"

# 7.
ov_stop_client n2 TERM
[[ $RC -eq 0 ]] || fail "n2 exited with status $RC after SIGTERM"
if ov_nft_tables n2 | grep -qx 'inet vexo'; then fail "n2 left table inet vexo"; fi
[[ -z $(n2 ip -4 route show "$SITE_A") ]] || fail "n2 left a route to site A: '$(n2 ip -4 route show "$SITE_A")'"
[[ $(n2 sysctl -n net.ipv4.ip_forward) == 1 ]] || fail "n2 turned forwarding off at exit"

# 8.
grep -qF "\"routes\": [\"$SITE_A\"]" "$OV_DIR/n1/run/state/cache.json" ||
  fail "n1's cache lacks site A: $(cat "$OV_DIR/n1/run/state/cache.json")"
ov_stop_client n1 TERM
ov_coordinator_stop
ov_start_client n1 "$CLIENT_TESTING" "${ACCEPT[@]}" "${CACHED[@]}"
grep -q "^⚠️  协调服务器未作出答复，从缓存启动: " "$(ov_out n1)" || fail "n1 did not start from its cache: $(cat "$(ov_out n1)")"
ov_routed n1 "$SITE_A" || fail "n1 does not route site A from its cache: '$(ov_wg0_routes n1)'"
ov_has_allowed n1 n3 "$SITE_A" || fail "n1 has n3 with '$(ov_allowed n1 n3)' from its cache"
ov_unrouted n1 "$SITE_B" || fail "n1 routes its own LAN's prefix into wg0 from its cache: '$(ov_wg0_routes n1)'"
ov_ping n1 "$SITE_A_HOST" || fail "n1 gets no answer from site A's host after a start from its cache"
echo "PASS"
