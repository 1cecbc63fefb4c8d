#!/usr/bin/env bash
# The per-instance settings with fake `wg` and `ip`: the exact commands for an
# instance's interface, port and key file (a relay network included: the
# setting names the interface), and a setting that is not valid, which ends
# the start before any request or command.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools

RELAY_JOIN='{"success":true,"ip_assigned":"192.168.80.7","cidr":"192.168.80.0/24"}'
start_scripted "$(script_replies '{"success":true}' "$RELAY_JOIN" '{"success":true,"peers":[]}')"

# 1. An instance in a relay network: its own interface, port, key file and node.
reset_case
write_config '{"network_id":"relay","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'
start_client VEXO_INSTANCE=lab VEXO_IFACE=vx-lab VEXO_LISTEN_PORT=51999 VEXO_KEY_FILE=/etc/vexo/lab/wg.key
stop_client TERM
expect_rc 0 "instance, SIGTERM"
grep -qxF "   ✅ 注册成功: $MACHINE_ID-lab" "$SB/out/stdout" && grep -qxF "   接口: vx-lab" "$SB/out/stdout" ||
  fail "instance transcript: $(cat "$SB/out/stdout")"
expect_request POST /api/v1/node/register "{\"api_key\":\"\",\"name\":\"\",\"node_id\":\"$MACHINE_ID-lab\",\"os\":\"debian\",\"public_key\":\"$FAKE_PUB\",\"version\":\"7.55-headless\"}"
expect_request POST /api/v1/network/join "{\"network_id\":\"relay\",\"node_id\":\"$MACHINE_ID-lab\",\"public_key\":\"$FAKE_PUB\"}"
diff -u - <(head -5 "$SB/calls.log") <<CALLS || fail "tool calls differ"
ip link del vx-lab
ip link add dev vx-lab type wireguard
wg set vx-lab private-key /etc/vexo/lab/wg.key
wg set vx-lab listen-port 51999
ip addr add dev vx-lab 192.168.80.7/24
CALLS
[[ $(tail -1 "$SB/calls.log") == "ip link del vx-lab" ]] || fail "cleanup deleted $(tail -1 "$SB/calls.log")"
[[ $(cat /etc/vexo/lab/wg.key) == "$FAKE_PRIV" && $(stat -c %a /etc/vexo/lab/wg.key) == 600 ]] || fail "key file"
[[ ! -e /etc/vexo/wg_private.key ]] || fail "the plain key file was written"
[[ -e /run/vexo/lab ]] && [[ ! -e /run/vexo/lab/status.json ]] || fail "instance status directory"

# 2. A setting that is not valid: one line, status 1, no request, no command.
while IFS='|' read -r var value why; do
  reset_case
  write_config '{"network_id":"net1"}'
  run_client_until_exit "$var=$value"
  expect_rc 1 "$var=$value"
  { banner; printf '❌ 环境变量无效: %s: %s\n' "$var" "$why"; } | expect_stdout
  [[ ! -s $SB/calls.log && ! -s $SB/requests.log ]] || fail "$var=$value ran something: $(cat "$SB/calls.log" "$SB/requests.log")"
done <<'CASES'
VEXO_IFACE|eth0/1|"eth0/1" holds '/', white space or a control character
VEXO_IFACE|a-very-long-name|"a-very-long-name" is longer than 15 bytes
VEXO_IFACE|..|".." is not an interface name
VEXO_LISTEN_PORT|0|"0" is not a port from 1 to 65535
VEXO_LISTEN_PORT|51820x|"51820x" is not a port from 1 to 65535
VEXO_KEY_FILE|wg.key|"wg.key" is not an absolute file path
VEXO_INSTANCE|a/b|"a/b" holds a character other than letters, digits, '-' and '_'
CASES
echo PASS
