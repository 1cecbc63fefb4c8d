#!/usr/bin/env bash
# One host in two networks: two clients in n1's namespaces, each with its own
# instance name, interface, port and key file, joined to net1 and net2 of the
# stand-in coordinator; a node of each network beside them. Each pings its own
# network's node; a third client whose interface, port or network would
# collide with a running one is refused before it touches anything.
#
#   hub: vexo-coordinator (net1 100.64.1.0/24, net2 100.64.2.0/24), hub0 .1 of each
#    ├─ n1 192.0.2.2     instance a: vx-a, UDP 51821, net1 → 100.64.1.2
#    │                   instance b: vx-b, UDP 51822, net2 → 100.64.2.2
#    ├─ n2 198.51.100.2  plain client, wg0, net1  → 100.64.1.3
#    └─ n3 203.0.113.2   plain client, wg0, net2  → 100.64.2.3
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
enter_sandbox "$@"
overlay_up userspace 3

cat >"$OV_DIR/hub/run/two.json" <<'JSON'
{ "listen": "0.0.0.0:10000",
  "api_keys": ["demo-key"],
  "networks": [ {"id": "net1", "cidr": "100.64.1.0/24", "gateway": "100.64.1.1"},
                {"id": "net2", "cidr": "100.64.2.0/24", "gateway": "100.64.2.1"} ],
  "hub": {"interface": "hub0"} }
JSON
ov_coordinator_stop
ov_coordinator_start "$COORDINATOR" --config /run/two.json
hub ip addr add 100.64.2.1/24 dev hub0
ov_write_config n3 net2

# instance NAME NETWORK: a configuration of its own under n1's /etc/vexo/NAME.
instance_config() {
  mkdir -p "/etc/netns/${OV_NS[n1]}/vexo/$1"
  printf '{"api_key": "demo-key", "node_name": "n1-%s", "network_id": "%s"}\n' "$1" "$2" \
    >"/etc/netns/${OV_NS[n1]}/vexo/$1/client.json"
}
# start_instance NAME IFACE PORT: n1's client NAME (its output in $(ov_out NAME)).
start_instance() {
  local name=$1
  ov_prefix n1
  "${OV_PREFIX[@]}" env VEXO_WG_USERSPACE="$OV_USERSPACE" VEXO_TEST_REFRESH_MS=1000 VEXO_INSTANCE="$name" \
    VEXO_CONFIG="/etc/vexo/$name/client.json" VEXO_KEY_FILE="/etc/vexo/$name/wg.key" VEXO_IFACE="$2" \
    VEXO_LISTEN_PORT="$3" "$CLIENT_TESTING" >"$(ov_out "$name")" 2>"$OV_DIR/$name.err" </dev/null &
  OV_PID[$name]=$!
}
key_of() { sed -n 's/.*"wg_public_key": *"\([^"]*\)".*/\1/p' "/etc/netns/${OV_NS[n1]}/vexo/$1/client.json"; }

# 1. Two instances on n1, each its own interface, port, key file and node.
instance_config a net1
instance_config b net2
start_instance a vx-a 51821
ov_wait_line a "   按 Ctrl+C 退出"
start_instance b vx-b 51822
ov_wait_line b "   按 Ctrl+C 退出"
for c in "a vx-a 51821 100.64.1.2" "b vx-b 51822 100.64.2.2"; do
  read -r name iface port ip <<<"$c"
  grep -qxF "   ✅ 注册成功: ${OV_ID[n1]}-$name" "$(ov_out "$name")" || fail "instance $name's node id: $(cat "$(ov_out "$name")")"
  grep -qxF "   接口: $iface" "$(ov_out "$name")" || fail "instance $name's interface: $(cat "$(ov_out "$name")")"
  [[ $(n1 wg show "$iface" listen-port) == "$port" ]] || fail "$iface listens on $(n1 wg show "$iface" listen-port)"
  [[ $(n1 ip -o -4 addr show dev "$iface" | awk '{print $4}') == "$ip/24" ]] || fail "$iface address"
  [[ $(n1 wg show "$iface" public-key) == "$(key_of "$name")" ]] || fail "$iface key is not instance $name's"
  [[ $(n1 cat "/etc/vexo/$name/wg.key") == "$(ov_exec n1 grep -o '"wg_private_key": *"[^"]*"' "/etc/vexo/$name/client.json" | sed 's/.*: *"\(.*\)"/\1/')" ]] ||
    fail "instance $name's key file"
  [[ $(stat -c %a "$OV_DIR/n1/run/vexo/$name/status.json") == 640 ]] || fail "instance $name has no status file"
done
[[ $(key_of a) != "$(key_of b)" ]] || fail "the two instances share a key"
! n1 ip link show wg0 >/dev/null 2>&1 || fail "n1 made wg0"
ov_ping n1 100.64.1.1 >/dev/null
ov_ping n1 100.64.2.1 >/dev/null

# 2. A node of each network: each instance meets its own network's node directly.
ov_start_client n2 "$CLIENT"
ov_start_client n3 "$CLIENT"
ov_wait_line a "🔄 对等节点已更新: +1 ~0 -0"
ov_wait_line b "🔄 对等节点已更新: +1 ~0 -0"
ov_ping n1 100.64.1.3 >/dev/null
ov_ping n2 100.64.1.2 >/dev/null
ov_ping n1 100.64.2.3 >/dev/null
ov_ping n3 100.64.2.2 >/dev/null
[[ $(n1 wg show vx-a endpoints) == *"198.51.100.2:51820"* ]] || fail "vx-a has not n2 as a direct peer: $(n1 wg show vx-a endpoints)"
[[ $(n1 wg show vx-b endpoints) == *"203.0.113.2:51820"* ]] || fail "vx-b has not n3 as a direct peer: $(n1 wg show vx-b endpoints)"
[[ $(n1 wg show vx-a peers) != *"$(ov_config_value n3 wg_public_key)"* ]] || fail "vx-a has net2's node"
[[ $(ov_exec n2 wg show wg0 endpoints) == *"192.0.2.2:51821"* ]] || fail "n2 reaches instance a elsewhere: $(ov_exec n2 wg show wg0 endpoints)"

# 3. A third client that would collide is refused with one line and status 3,
#    before it touches any interface; a and b run on undisturbed.
refused() {
  local name=$1 why=$2 rc=0
  start_instance "$name" "$3" "$4"
  wait "${OV_PID[$name]}" || rc=$?
  unset "OV_PID[$name]"
  [[ $rc -eq 3 ]] || fail "colliding instance $name: status $rc: $(cat "$(ov_out "$name")")"
  grep -qxF "❌ 与本机另一实例冲突: $why" "$(ov_out "$name")" || fail "instance $name: $(cat "$(ov_out "$name")")"
  ! grep -q '设置 WireGuard 接口' "$(ov_out "$name")" || fail "instance $name set up an interface"
}
instance_config c net1
refused c "interface vx-a is in use by instance a" vx-a 51823
refused c "port 51822 is in use by instance b" vx-c 51822
refused c "network 100.64.1.0/24 overlaps that of instance a (100.64.1.2/24)" vx-c 51823
ov_ping n1 100.64.2.3 >/dev/null
[[ $(n1 ip -o link show dev vx-a) == *,UP* && $(n1 ip -o link show dev vx-b) == *,UP* ]] || fail "a refused start took an interface down"

# 4. Stopping one instance leaves the other's interface, status and pings.
lines=$(wc -l <"$(ov_out a)")
ov_stop_client a TERM
[[ $RC -eq 0 ]] || fail "instance a exited with $RC"
tail -n +$((lines + 1)) "$(ov_out a)" | diff -u <(cleanup_lines) - || fail "instance a's shutdown lines differ"
! n1 ip link show vx-a >/dev/null 2>&1 || fail "vx-a left after a stopped"
[[ ! -e $OV_DIR/n1/run/vexo/a/status.json && -e $OV_DIR/n1/run/vexo/b/status.json ]] || fail "status files after a stopped"
ov_ping n1 100.64.2.3 >/dev/null
ov_ping n3 100.64.2.2 >/dev/null
[[ ! -s $OV_DIR/a.err && ! -s $OV_DIR/b.err ]] || fail "stderr: $(cat "$OV_DIR/a.err" "$OV_DIR/b.err")"

overlay_down
left=$(overlay_leftovers)
[[ -z $left ]] || fail "left behind: '$left'"
echo PASS
