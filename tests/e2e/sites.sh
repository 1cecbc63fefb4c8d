# Sites for the end-to-end tests and the demo: a LAN behind a node of the
# overlay of overlay.sh, which routes it (the site's router). Source it after
# overlay.sh; call ov_site after overlay_up, before the router's client starts.
#
#   router nN (its netns)                      LAN host (netns vexo-LAN-PID)
#   ┌───────────────────────────┐              ┌─────────────────────────────────┐
#   │ wg0 (the overlay)         │     veth     │ to-nN ─┐                        │
#   │ lan-LAN ROUTER_ADDR/LEN   ├──────────────┤        br0  HOST_ADDR/LEN       │
#   └───────────────────────────┘              │ to-nM ─┘   default via the first │
#   (a second router of the same LAN, nM) ─────┤            router's address     │
#                                              └─────────────────────────────────┘
#
# The LAN host knows no route to the overlay or to other sites: its default
# route is its (first) router, as a printer's or a camera's would be. A router
# node's own link to the hub (or to its NAT router) is untouched. A LAN's
# prefix must not overlap the underlay of a node that is to reach it (that
# node keeps its directly connected network), so the tests carry the upper
# halves of the underlay /24s of the nodes that carry them, such as
# 198.51.100.128/25 behind n2 (whose own underlay address is 198.51.100.2).
#
#   ov_site NODE LAN ROUTER_ADDR/LEN [HOST_ADDR]   NODE routes LAN; the first call for LAN makes it
#   ov_lan LAN CMD...                              run CMD in LAN's host
#   ov_allowed NODE PEER                           allowed IPs on NODE's wg0 for PEER (a node or "hub")
#   ov_wg0_routes NODE                             NODE's routes into wg0, one per line, as `ip route` prints them
#   ov_nft_tables NODE                             NODE's nftables tables, one "family name" per line
#   ov_dropped NODE REASON                         what NODE's table dropped for REASON, by its status

declare -A OV_SITE_GW=()     # LAN -> the first router's address

ov_site() {
  local node=$1 lan=$2 router=$3 host=${4:-} ns len
  [[ -n ${OV_DIR:-} ]] || fail "ov_site: call it after overlay_up"
  [[ -n ${OV_NS[$node]:-} && $node == n[123] ]] || fail "ov_site: no such node '$node'"
  [[ $router == */* ]] || fail "ov_site: '$router' is no ADDRESS/LEN"
  len=${router#*/}
  if [[ -z ${OV_NS[$lan]:-} ]]; then
    [[ -n $host ]] || fail "ov_site: the first router of LAN $lan names its host's address"
    ns=vexo-$lan-$$
    OV_NS[$lan]=$ns
    mkdir -p "$OV_DIR/$lan/run" /etc/netns/"$ns"
    sandbox_kept_into "$OV_DIR/$lan/run" /run
    ip netns add "$ns"
    OV_STARTED+=("$ns")
    OV_NETNS[$lan]=$(ip netns exec "$ns" readlink /proc/self/ns/net)
    ip -n "$ns" link set lo up
    ip -n "$ns" link add br0 type bridge
    ip -n "$ns" addr add "$host/$len" dev br0
    ip -n "$ns" link set br0 up
  fi
  ns=${OV_NS[$lan]}
  ip -n "${OV_NS[$node]}" link add "lan-$lan" type veth peer name "to-$node" netns "$ns"
  ip -n "${OV_NS[$node]}" addr add "$router" dev "lan-$lan"
  ip -n "${OV_NS[$node]}" link set "lan-$lan" up
  ip -n "$ns" link set "to-$node" master br0 up
  if [[ -z ${OV_SITE_GW[$lan]:-} ]]; then
    OV_SITE_GW[$lan]=${router%/*}
    ip -n "$ns" route add default via "${OV_SITE_GW[$lan]}"
  fi
}

ov_lan() { ov_exec "$@"; }

ov_allowed() {
  local key
  if [[ $2 == hub ]]; then key=$SERVER_PUB; else key=$(ov_config_value "$2" wg_public_key); fi
  ov_exec "$1" wg show wg0 allowed-ips | awk -v k="$key" '$1 == k {$1 = ""; sub(/^ /, ""); print}'
}

ov_wg0_routes() { ov_exec "$1" ip -4 route show dev wg0 | sed 's/ *$//'; }

ov_nft_tables() { ov_exec "$1" nft list tables 2>/dev/null | sed 's/^table //'; }

# The client reads (and zeroes) its table's counters at each heartbeat: its
# status holds the totals. Give the node VEXO_TEST_HEARTBEAT_MS=1000 to follow.
ov_dropped() {
  ov_exec "$1" "$VEXO_BUILD_DIR/client-headless/vexoctl" status --json | sed -n 's/.*"'"$2"'": \([0-9]*\).*/\1/p'
}
# ov_dropped_at_least NODE REASON COUNT
ov_dropped_at_least() { local n; n=$(ov_dropped "$1" "$2"); ((${n:-0} >= $3)); }

# ov_two_sites MODE: the overlay of the site-to-site tests and the demo, its
# clients not started yet:
#
#   n1 192.0.2.2                    a plain node
#   n2 198.51.100.2                 router of site B: LAN lb 198.51.100.128/25, host .130
#   n3 100.80.3.2 behind NAT r3     router of site A: LAN la 203.0.113.128/25, host .130
#      (seen outside as 203.0.113.2)
SITE_A=203.0.113.128/25 SITE_A_HOST=203.0.113.130
SITE_B=198.51.100.128/25 SITE_B_HOST=198.51.100.130
ov_two_sites() {
  ov_need_nft "site routers"
  ov_nat n3 keep
  overlay_up "$1" 3
  ov_site n3 la 203.0.113.129/25 "$SITE_A_HOST"
  ov_site n2 lb 198.51.100.129/25 "$SITE_B_HOST"
}

# ov_until SECONDS WHAT CMD...: runs CMD every 0.2 s until it succeeds; fails
# naming WHAT when SECONDS pass first.
ov_until() {
  local limit=$1 what=$2 start=$EPOCHREALTIME; shift 2
  until "$@" >/dev/null 2>&1; do
    (($(awk -v a="$start" -v b="$EPOCHREALTIME" -v l="$limit" 'BEGIN {print (b - a >= l)}'))) &&
      fail "$what: not so within $limit s"
    sleep 0.2
  done
}

# ov_has_allowed NODE PEER PREFIX / ov_lacks_allowed ...: PREFIX is (not) among
# the allowed IPs of PEER on NODE's wg0.
ov_has_allowed() { [[ " $(ov_allowed "$1" "$2") " == *" $3 "* ]]; }
ov_lacks_allowed() { ! ov_has_allowed "$@"; }
# ov_routed NODE PREFIX: NODE routes PREFIX into wg0, exactly once.
ov_routed() { [[ $(ov_wg0_routes "$1" | grep -c "^$2 ") == 1 ]]; }
ov_unrouted() { ! ov_wg0_routes "$1" | grep -q "^$2 "; }
