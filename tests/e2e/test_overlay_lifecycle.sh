#!/usr/bin/env bash
# Real WireGuard interfaces across a client's life: a client killed with SIGKILL
# leaves its interface behind, and starting it again rebuilds it with the same
# key and address; a relay network's interface is named vexo-relay and goes
# away at shutdown. Shipped client only, userspace WireGuard.
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1 (UDP 10005)
#    ├─ n1 192.0.2.2     net1   joins first, killed, started again → 100.64.1.2
#    ├─ n2 198.51.100.2  net1   joins second                        → 100.64.1.3
#    └─ n3 203.0.113.2   relay  (192.168.80.0/24: no packet is ever sent there)
#
# The full drawing is at the top of overlay.sh.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
enter_sandbox "$@"
overlay_up userspace 3

# 1. n1 joins, then n2 (which lists n1 as a peer).
ov_start_client n1 "$CLIENT"
ov_start_client n2 "$CLIENT"
ov_ping n2 "$OV_HUB_IP"
key1=$(n1 wg show wg0 public-key)
[[ $key1 == "$(ov_config_value n1 wg_public_key)" ]] || fail "n1's wg0 key '$key1' is not the stored one"
[[ $(ov_config_value n1 assigned_ip) == 100.64.1.2 ]] || fail "n1 stored address '$(ov_config_value n1 assigned_ip)'"
old_wg=$(ov_wg_processes n1)
[[ $old_wg =~ ^[0-9]+$ ]] || fail "n1 should run one wireguard-go, runs '$old_wg'"

# 2. SIGKILL: no clean-up runs, so the interface and its daemon stay.
lines=$(wc -l <"$(ov_out n1)")
kill -KILL "${OV_PID[n1]}"
RC=0; wait "${OV_PID[n1]}" 2>/dev/null || RC=$?; unset "OV_PID[n1]"
[[ $RC -eq 137 ]] || fail "n1 ended with status $RC after SIGKILL"
[[ $(wc -l <"$(ov_out n1)") -eq $lines ]] || fail "n1 printed after SIGKILL: '$(tail -1 "$(ov_out n1)")'"
n1 ip -o link show dev wg0 >/dev/null || fail "n1's wg0 went away with its client"
[[ $(ov_wg_processes n1) == "$old_wg" ]] || fail "n1's wireguard-go '$old_wg' did not outlive the client"

# 3. Started again: the leftover is replaced by a new interface with the same
#    key and address, whose first peer list now holds n2. n2 had n1 all along,
#    so the two reach each other directly at once.
ov_start_client n1 "$CLIENT"
ov_start_lines n1 100.64.1.2 1 | diff -u - "$(ov_out n1)" || fail "n1's output after the restart differs"
[[ $(n1 wg show wg0 public-key) == "$key1" ]] || fail "n1's key changed from '$key1' to '$(n1 wg show wg0 public-key)'"
addr=$(n1 ip -o -4 addr show dev wg0 | awk '{print $4}')
[[ $addr == 100.64.1.2/24 ]] || fail "n1's wg0 has address '$addr' after the restart"
# The old daemon lets go of its socket and port as soon as its link is deleted,
# but its process may take a moment longer to end.
for ((i = 0; i < 200; i++)); do kill -0 "$old_wg" 2>/dev/null || break; sleep 0.05; done
new_wg=$(ov_wg_processes n1)
[[ $new_wg =~ ^[0-9]+$ && $new_wg != "$old_wg" ]] || fail "n1 runs wireguard-go '$new_wg' (the old one was '$old_wg')"
peers=$(ov_peers n1 wg0)
want=$(printf '%s\n' "$SERVER_PUB 192.0.2.1:10005 0.0.0.0/0 5" \
  "$(ov_config_value n2 wg_public_key) 198.51.100.2:51820 100.64.1.3/32 5" | sort)
[[ $peers == "$want" ]] || fail "n1's peers after the restart are '$peers'"
ov_ping n1 "$OV_HUB_IP"
ov_ping n1 100.64.1.3
ov_ping n2 100.64.1.2

# 4. A relay network: its cidr names the interface vexo-relay. Only the name,
#    the address and the clean-up are checked.
ov_write_config n3 relay
ov_start_client n3 "$CLIENT"
grep -qxF '   接口: vexo-relay' "$(ov_out n3)" || fail "n3 reports interface '$(grep 接口: "$(ov_out n3)")'"
grep -qxF '   ✅ WireGuard 接口 vexo-relay 已启动' "$(ov_out n3)" || fail "n3 did not bring up vexo-relay"
addr=$(n3 ip -o -4 addr show dev vexo-relay | awk '{print $4}')
[[ $addr == 192.168.80.1/24 ]] || fail "vexo-relay has address '$addr'"
if link=$(n3 ip -o link show dev wg0 2>/dev/null); then fail "the relay node also made wg0: '$link'"; fi
peers=$(ov_peers n3 vexo-relay)
[[ $peers == "$SERVER_PUB 203.0.113.1:10005 0.0.0.0/0 5" ]] || fail "vexo-relay peers are '$peers'"
ov_stop_cleanly n3 vexo-relay

# 5. Both net1 nodes stop cleanly too.
for node in n1 n2; do ov_stop_cleanly "$node" wg0; done
overlay_down
left=$(overlay_leftovers)
[[ -z $left ]] || fail "left behind: '$left'"
echo PASS
