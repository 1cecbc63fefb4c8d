#!/usr/bin/env bash
# A router carries only what it advertises, and takes from the overlay only
# sources it vouches for, with the real `wg`, `ip` and `nft` and userspace
# WireGuard:
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1, routes the underlay
#    ├─ n1 192.0.2.2                 accepts routes; the hostile node
#    ├─ n2 198.51.100.2              site B's router: lb 198.51.100.128/25 (host .130),
#    │                               and a second network lx 100.96.5.0/24 (host .2)
#    │                               on another link, which it does not advertise
#    └─ n3 behind NAT r3 (keep)      site A's router: la 203.0.113.128/25 (host .130)
#
#   1. site to site works: the LANs talk, n1 reaches site B
#   2. n1 puts lx's prefix on n2's peer in its own `wg` and routes it into wg0:
#      its pings to lx's host get no answer, and n2 counts them as not carried
#   3. the hub sends n2 an echo from a source nobody advertised: n2 drops it and
#      counts a bad source; from the hub's overlay address it is answered
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/sites.sh"
enter_sandbox "$@"
ov_two_sites userspace
ov_site n2 lx 100.96.5.1/24 100.96.5.2

ACCEPT=(VEXO_ACCEPT_ROUTES=1 VEXO_TEST_REFRESH_MS=2000)
ov_start_client n3 "$CLIENT_TESTING" "${ACCEPT[@]}" VEXO_ADVERTISE_ROUTES="$SITE_A"
ov_start_client n2 "$CLIENT_TESTING" "${ACCEPT[@]}" VEXO_ADVERTISE_ROUTES="$SITE_B" VEXO_TEST_HEARTBEAT_MS=1000
ov_start_client n1 "$CLIENT_TESTING" "${ACCEPT[@]}"

# no_answer NODE ARGS...: three echoes, none answered.
no_answer() { ! ov_exec "$1" ping -n -c 3 -i 0.3 -W 1 "${@:2}" >/dev/null 2>&1; }

# 1.
ov_until 10 "n2 has site A on n3's peer" ov_has_allowed n2 n3 "$SITE_A"
ov_until 10 "n1 routes site B into wg0" ov_routed n1 "$SITE_B"
ov_ping la "$SITE_B_HOST" >/dev/null || fail "site A's host gets no answer from site B's"
ov_ping lb "$SITE_A_HOST" >/dev/null || fail "site B's host gets no answer from site A's"
ov_ping n1 "$SITE_B_HOST" >/dev/null || fail "n1 gets no answer from site B's host"
# (While the routes settle, the hub may send n2 an ICMP error from a router of
# the underlay: a source nobody vouches for, dropped. Counts are compared.)

# 2. What n1 does to its own interface is its own business; n2 must not follow.
n1 wg set wg0 peer "$(ov_config_value n2 wg_public_key)" allowed-ips "$(ov_config_value n2 assigned_ip)/32,$SITE_B,100.96.5.0/24"
n1 ip route replace 100.96.5.0/24 dev wg0
before=$(ov_dropped n2 not_carried)
ov_lan lx ping -n -c 1 -W 1 100.96.5.1 >/dev/null || fail "lx's host does not reach n2"
no_answer n1 100.96.5.2 || fail "n1 reached lx, which n2 does not advertise"
ov_until 5 "n2 counts the packets as not carried ($before before)" ov_dropped_at_least n2 not_carried $((before + 3))
ov_ping n1 "$SITE_B_HOST" >/dev/null || fail "n1 lost site B beside the refused prefix"

# 3. The hub's peer holds 0.0.0.0/0 on n2: only the table stops a source the
#    hub has no business sending.
hub ip addr add 100.100.0.77/32 dev lo
n2_ip=$(ov_config_value n2 assigned_ip)
before=$(ov_dropped n2 bad_source)
no_answer hub -I 100.100.0.77 "$n2_ip" || fail "n2 answered the hub's echo from 100.100.0.77"
ov_until 5 "n2 counts the packets from a bad source ($before before)" ov_dropped_at_least n2 bad_source $((before + 3))
ov_ping hub "$n2_ip" >/dev/null || fail "n2 does not answer the hub's overlay address"
echo "PASS"
