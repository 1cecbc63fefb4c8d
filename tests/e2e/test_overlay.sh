#!/usr/bin/env bash
# A real overlay with the real `wg` and `ip` and userspace WireGuard: nodes that
# join early and late reach the hub, meet directly after a peer refresh, lose a
# node the coordinator removed, and take their interface down on SIGTERM.
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1 (UDP 10005)
#    ├─ n1 192.0.2.2     vexo-client-testing, 1 s refresh, MTU 1280   joins first  → 100.64.1.2
#    ├─ n2 198.51.100.2  vexo-client (shipped)                        joins second → 100.64.1.3
#    └─ n3 203.0.113.2   vexo-client-testing, 1 s refresh, MTU 1280   joins last   → 100.64.1.4
#
# The full drawing is at the top of overlay.sh. Only the nodes that must pick up
# a change of the peer list run the test build; its refresh period is the only
# difference from the shipped client.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
enter_sandbox "$@"
overlay_up userspace 3
FAST=(VEXO_TEST_REFRESH_MS=1000 VEXO_MTU=1280)

# expect_output NODE: the node's output so far equals stdin.
expect_output() {
  diff -u - "$(ov_out "$1")" >"$OV_DIR/$1.diff" || { cat "$OV_DIR/$1.diff"; fail "$1's output differs"; }
  [[ ! -s $OV_DIR/$1.err ]] || fail "$1 wrote to stderr: '$(cat "$OV_DIR/$1.err")'"
}
# expect_interface NODE IP: wg0 is up with IP/24 and the node's stored key.
expect_interface() {
  local link addr key
  link=$(ov_exec "$1" ip -o link show dev wg0)
  [[ $link == *"<"*UP*">"* ]] || fail "$1's wg0 is not up: '$link'"
  addr=$(ov_exec "$1" ip -o -4 addr show dev wg0 | awk '{print $4}')
  [[ $addr == "$2/24" ]] || fail "$1's wg0 has address '$addr', not $2/24"
  key=$(ov_exec "$1" wg show wg0 public-key)
  [[ $key == "$(ov_config_value "$1" wg_public_key)" ]] || fail "$1's wg0 key '$key' is not the stored one"
  [[ $(ov_exec "$1" wg show wg0 listen-port) == 51820 ]] || fail "$1's wg0 listens on '$(ov_exec "$1" wg show wg0 listen-port)'"
}
# expect_peers NODE IFACE LINE...: exactly these peers (see ov_peers).
expect_peers() {
  local node=$1 iface=$2 got want; shift 2
  got=$(ov_peers "$node" "$iface")
  want=$(printf '%s\n' "$@" | sort)
  [[ $got == "$want" ]] || fail "$node's $iface peers are:
$got
expected:
$want"
}
hub_peer() { echo "$SERVER_PUB ${OV_HUB_ADDR[$1]}:10005 0.0.0.0/0 5"; }
node_peer() { echo "$(ov_config_value "$1" wg_public_key) ${OV_ADDR[$1]}:51820 $2/32 5"; }
# handshake_with NODE PEER_NODE: seconds since the epoch of NODE's latest
# handshake with PEER_NODE (0 if none).
handshake_with() {
  ov_exec "$1" wg show wg0 latest-handshakes | awk -v k="$(ov_config_value "$2" wg_public_key)" '$1 == k {print $2}'
}

# 1. The first node: its address, its interface, the hub and no other peer.
ov_start_client n1 "$CLIENT_TESTING" "${FAST[@]}"
ov_start_lines n1 100.64.1.2 0 keys | expect_output n1
expect_interface n1 100.64.1.2
ov_ping n1 "$OV_HUB_IP"
expect_peers n1 wg0 "$(hub_peer n1)"

# 2. A later node: n1 is in its first peer list, so it counts one peer.
ov_start_client n2 "$CLIENT"
ov_start_lines n2 100.64.1.3 1 keys | expect_output n2
expect_interface n2 100.64.1.3
ov_ping n2 "$OV_HUB_IP"
expect_peers n2 wg0 "$(hub_peer n2)" "$(node_peer n1 100.64.1.2)"

# 3. n1's next refresh adds n2; then they talk directly, both ways, and each
#    lists the other with its underlay endpoint. The hub has both as /32 peers.
ov_wait_line n1 "🔄 对等节点已更新: +1 ~0 -0"
ov_ping n1 100.64.1.3
ov_ping n2 100.64.1.2
expect_peers n1 wg0 "$(hub_peer n1)" "$(node_peer n2 100.64.1.3)"
expect_peers n2 wg0 "$(hub_peer n2)" "$(node_peer n1 100.64.1.2)"
h=$(handshake_with n1 n2)
[[ $h -gt 0 ]] || fail "n1 has no handshake with n2 (latest-handshake '$h'): the ping did not go directly"
hub_keys=$(hub wg show hub0 allowed-ips | sort)
want=$(printf '%s\t%s\n' "$(ov_config_value n1 wg_public_key)" 100.64.1.2/32 \
                         "$(ov_config_value n2 wg_public_key)" 100.64.1.3/32 | sort)
[[ $hub_keys == "$want" ]] || fail "hub0 peers are '$hub_keys', expected '$want'"

# 4. The last node knows both at once; n1 learns of it at its next refresh.
ov_start_client n3 "$CLIENT_TESTING" "${FAST[@]}"
ov_start_lines n3 100.64.1.4 2 keys | expect_output n3
ov_ping n3 "$OV_HUB_IP"
ov_wait_line n1 "🔄 对等节点已更新: +1 ~0 -0" 2
ov_ping n3 100.64.1.2
ov_ping n1 100.64.1.4
expect_peers n1 wg0 "$(hub_peer n1)" "$(node_peer n2 100.64.1.3)" "$(node_peer n3 100.64.1.4)"
expect_peers n3 wg0 "$(hub_peer n3)" "$(node_peer n1 100.64.1.2)" "$(node_peer n2 100.64.1.3)"

# 4a. VEXO_MTU: n1 and n3 have 1280, n2 (unset) WireGuard's own default. A
#     1,400-byte packet between the two still passes, in fragments; with "don't
#     fragment" the sender refuses it and says why.
for node in n1 n2 n3; do
  want=1280; [[ $node == n2 ]] && want=1420
  mtu=$(ov_exec "$node" cat /sys/class/net/wg0/mtu)
  [[ $mtu == "$want" ]] || fail "$node's wg0 has MTU $mtu, not $want"
done
out=$(n1 ping -n -c 1 -W 2 -s 1372 100.64.1.4 2>&1) || fail "a 1,400-byte ping from n1 to n3 failed: $out"
[[ $out == *"1380 bytes from 100.64.1.4"* ]] || fail "n1's 1,400-byte ping: '$out'"
out=$(n3 ping -n -c 1 -W 2 -s 1372 -M do 100.64.1.2 2>&1) && fail "a 1,400-byte ping with DF left n3: $out"
[[ $out == *"message too long, mtu=1280"* ]] || fail "n3's ping with DF failed otherwise: '$out'"

# 5. The coordinator removes n2: the hub drops it at once, n1 and n3 at their
#    next refresh, and n1 no longer reaches it by any path.
reply=$(ov_admin POST /api/v1/admin/remove "{\"node_id\":\"${OV_ID[n2]}\"}")
[[ $reply == *'"success":true'* && $reply == *'"removed_from":1'* ]] || fail "admin/remove replied '$reply'"
k2=$(ov_config_value n2 wg_public_key)
[[ $(hub wg show hub0 peers) != *"$k2"* ]] || fail "hub0 still has n2's peer: '$(hub wg show hub0 peers)'"
ov_wait_line n1 "🔄 对等节点已更新: +0 ~0 -1"
ov_wait_line n3 "🔄 对等节点已更新: +0 ~0 -1"
expect_peers n1 wg0 "$(hub_peer n1)" "$(node_peer n3 100.64.1.4)"
expect_peers n3 wg0 "$(hub_peer n3)" "$(node_peer n1 100.64.1.2)"
if out=$(n1 ping -n -c 1 -W 1 100.64.1.3 2>&1); then fail "n1 still reaches the removed n2: '$out'"; fi
ov_ping n1 100.64.1.4

# 6. SIGTERM: each client deletes its interface, says so, and exits 0; its
#    userspace WireGuard ends with the interface.
for node in n2 n1 n3; do ov_stop_cleanly "$node" wg0; done

# 7. The topology itself goes without a trace.
overlay_down
left=$(overlay_leftovers)
[[ -z $left ]] || fail "left behind: '$left'"
echo PASS
