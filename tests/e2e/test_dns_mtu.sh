#!/usr/bin/env bash
# The interface MTU (VEXO_MTU) and the network's DNS (VEXO_APPLY_DNS) with fake
# `wg`, `ip` and resolver tools: the exact commands and lines, and what a bad
# setting or a host without a usable resolver does.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools

OK_REG='{"success":true}'
OK_JOIN='{"success":true,"ip_assigned":"100.64.1.2","cidr":"100.64.1.0/24"}'
NO_PEERS='{"success":true,"peers":[]}'
start_scripted "$(script_replies "$OK_REG" "$OK_JOIN" "$NO_PEERS")"
CONFIG='{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'

SETUP_CALLS="ip link del wg0
ip link add dev wg0 type wireguard
wg set wg0 private-key /etc/vexo/wg_private.key
wg set wg0 listen-port 51820
ip addr add dev wg0 100.64.1.2/24"
SERVER_CALL="wg set wg0 peer $SERVER_PUB allowed-ips 0.0.0.0/0 endpoint vexo-coordinator:10005 persistent-keepalive 5"
# start_lines [JOIN_EXTRA]: a start with no peers, up to the interface's lines.
start_lines() {
  banner
  printf '📝 注册节点...\n   ✅ 注册成功: %s\n' "$MACHINE_ID"
  printf '🔗 加入网络: net1\n   ✅ 加入成功\n   IP 地址: 100.64.1.2\n%s' "${1:-}"
  printf '🌐 设置 WireGuard 接口...\n'
  printf '   ✅ 添加服务器 peer: vexo-coordinator:10005\n   ✅ WireGuard 接口 wg0 已启动\n   ✅ 本机 IP: 100.64.1.2\n   ✅ 已添加 0 个对等节点\n'
}

# 1. VEXO_MTU: one more command before the link goes up, the same transcript;
#    empty is the same as unset.
reset_case
write_config "$CONFIG"
start_client VEXO_MTU=1280
stop_client TERM
expect_rc 0 "VEXO_MTU=1280"
{ start_lines; startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
printf '%s\n' "$SETUP_CALLS" "ip link set dev wg0 mtu 1280" "$SERVER_CALL" "ip link set wg0 up" "ip link del wg0" | expect_calls
reset_case
write_config "$CONFIG"
start_client VEXO_MTU=
stop_client TERM
printf '%s\n' "$SETUP_CALLS" "$SERVER_CALL" "ip link set wg0 up" "ip link del wg0" | expect_calls

# 2. A failing MTU command fails the set-up like the others.
reset_case
write_config "$CONFIG"
add_rule "ip link set dev wg0 mtu 9000" 2 'Error: mtu greater than device maximum.\n'
run_client_until_exit VEXO_MTU=9000
expect_rc 1 "a refused MTU"
{ start_lines | sed -n 1,8p
  printf '   ❌ 命令失败: ip link set dev wg0 mtu 9000\n      输出: Error: mtu greater than device maximum.\n\nWireGuard 设置失败\n'; } | expect_stdout

# 3. A value the client refuses ends the start before anything acts: no
#    coordinator request, no tool, no key file.
while IFS='|' read -r value why; do
  reset_case
  write_config "$CONFIG"
  run_client_until_exit "VEXO_MTU=$value"
  expect_rc 1 "VEXO_MTU='$value'"
  { banner; printf '❌ VEXO_MTU 无效: "%s" (%s: the MTU must be a whole number from 1280 to 9000)\n' "$value" "$why"; } |
    expect_stdout
  [[ ! -s $SB/calls.log && ! -s $SB/requests.log && ! -e /etc/vexo/wg_private.key ]] ||
    fail "VEXO_MTU='$value': something ran: $(cat "$SB/calls.log" "$SB/requests.log")"
done <<'CASES'
1279|out of range
9001|out of range
1500 |not a whole number
abc|not a whole number
-1400|not a whole number
CASES

# --- DNS --------------------------------------------------------------------
VEXOCTL=$VEXO_BUILD_DIR/client-headless/vexoctl
DNS_JOIN='{"success":true,"ip_assigned":"100.64.1.2","cidr":"100.64.1.0/24","dns":["192.0.2.53","dns.example","2001:DB8::53",5]}'
DNS_LINE='   DNS: [192.0.2.53 dns.example 2001:DB8::53 5]
'
# A stand-in resolvconf: records its calls; what is registered for an
# interface lies in $SB/resolvconf/IFACE; fails while $SB/resolvconf.fail exists.
install_resolvconf() {
  mkdir -p "$SB/resolvconf"
  rm -f "$SB/bin/resolvconf"
  cat >"$SB/bin/resolvconf" <<FAKE
#!/bin/bash
printf '%s\n' "resolvconf \$*" >>"$SB/calls.log"
[[ -e $SB/resolvconf.fail ]] && exit 1
case "\$1" in
  -a) cat >"$SB/resolvconf/\$2" ;;
  -d) rm -f "$SB/resolvconf/\$2" ;;
  *) exit 99 ;;
esac
FAKE
  chmod +x "$SB/bin/resolvconf"
}
# A stand-in resolvectl, answering by the rules like the fake ip.
install_resolvectl() {
  rm -f "$SB/bin/resolvectl"
  sed 's/^line="ip /line="resolvectl /' "$SB/bin/ip" >"$SB/bin/resolvectl"
  chmod +x "$SB/bin/resolvectl"
}
# The host's resolver files, as the sandbox has them; the client must never write them.
rm -f /etc/resolv.conf /etc/nsswitch.conf
printf 'nameserver 198.51.100.1\noptions edns0\n' >/etc/resolv.conf
printf 'hosts: files dns\n' >/etc/nsswitch.conf
cp /etc/resolv.conf "$SB/resolv.conf.before"
dns_calls() { grep -E '^(resolvconf|resolvectl) ' "$SB/calls.log" || true; }

# 4. Unset (or anything but 1), DNS is only printed, as always: no resolver
#    tool runs even with one at hand, and the status says nothing of it.
install_resolvconf
set_replies "$OK_REG" "$DNS_JOIN" "$NO_PEERS"
for flag in "" VEXO_APPLY_DNS=yes; do
  reset_case
  write_config "$CONFIG"
  start_client ${flag:+"$flag"}
  grep -q '"dns"' /run/vexo/status.json && fail "[$flag] the status names DNS: $(cat /run/vexo/status.json)"
  stop_client TERM
  expect_rc 0 "[$flag] DNS off"
  { start_lines "$DNS_LINE"; startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
  printf '%s\n' "$SETUP_CALLS" "$SERVER_CALL" "ip link set wg0 up" "ip link del wg0" | expect_calls
done

# 5. resolvconf: the valid servers registered for wg0 once it is up (the rest
#    named in one line), said in the status, vexoctl and the metrics; removed
#    before the interface goes.
reset_case
write_config "$CONFIG"
METRICS=$SB/vexo.prom
start_client VEXO_APPLY_DNS=1 VEXO_METRICS_TEXTFILE="$METRICS"
[[ $(cat "$SB/resolvconf/wg0") == $'nameserver 192.0.2.53\nnameserver 2001:db8::53' ]] ||
  fail "registered with resolvconf: '$(cat "$SB/resolvconf/wg0")'"
grep -qxF '  "dns": {"applied": true, "via": "resolvconf", "servers": ["192.0.2.53", "2001:db8::53"], "domains": [], "error": null},' \
  /run/vexo/status.json || fail "status: $(cat /run/vexo/status.json)"
grep -qx 'vexo_dns_applied{network=""} 1' "$METRICS" || fail "metrics: $(grep dns "$METRICS")"
"$VEXOCTL" status | grep -qxF 'DNS           192.0.2.53 2001:db8::53 via resolvconf' || fail "vexoctl: $("$VEXOCTL" status)"
stop_client TERM
expect_rc 0 "resolvconf"
DNS_SKIP='⚠️  DNS 中的无效地址已跳过: "dns.example" 5
'
{ start_lines "$DNS_LINE$DNS_SKIP"; printf '   ✅ 已应用 DNS: 192.0.2.53 2001:db8::53 (resolvconf)\n'
  startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
printf '%s\n' "$SETUP_CALLS" "$SERVER_CALL" "ip link set wg0 up" "resolvconf -a wg0" "resolvconf -d wg0" "ip link del wg0" |
  expect_calls
[[ ! -e $SB/resolvconf/wg0 ]] || fail "resolvconf still holds wg0 after the stop"

# 6. After a crash: a join with servers replaces what resolvconf holds for the
#    interface; a join without any removes it.
reset_case
write_config "$CONFIG"
start_client VEXO_APPLY_DNS=1
kill -KILL "$CLIENT_PID"; wait "$CLIENT_PID" || true
[[ -e $SB/resolvconf/wg0 ]] || fail "the killed client's servers are not registered"
set_replies "$OK_REG" "$OK_JOIN" "$NO_PEERS"
: >"$SB/calls.log"
start_client VEXO_APPLY_DNS=1
[[ ! -e $SB/resolvconf/wg0 ]] || fail "a join without DNS left the crashed run's servers: $(cat "$SB/resolvconf/wg0")"
stop_client TERM
[[ $(dns_calls) == "resolvconf -d wg0" ]] || fail "calls without DNS: $(dns_calls)"
{ start_lines; startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout

# 7. resolvconf failing: one line, the node runs on, nothing to take back.
set_replies "$OK_REG" "$DNS_JOIN" "$NO_PEERS"
reset_case
write_config "$CONFIG"
touch "$SB/resolvconf.fail"
start_client VEXO_APPLY_DNS=1
stop_client TERM
expect_rc 0 "resolvconf failing"
rm -f "$SB/resolvconf.fail"
{ start_lines "$DNS_LINE$DNS_SKIP"; printf '⚠️  应用 DNS 失败: resolvconf -a wg0: exit status 1\n'
  startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
[[ $(dns_calls) == "resolvconf -a wg0" ]] || fail "calls with a failing resolvconf: $(dns_calls)"

# 8. Neither systemd-resolved nor resolvconf: one line saying why, nothing
#    changed, /etc/resolv.conf as it was byte for byte.
rm -f "$SB/bin/resolvconf"
reset_case
write_config "$CONFIG"
start_client VEXO_APPLY_DNS=1 VEXO_METRICS_TEXTFILE="$METRICS"
grep -qx 'vexo_dns_applied{network=""} 0' "$METRICS" || fail "metrics: $(grep dns "$METRICS")"
"$VEXOCTL" status | grep -qxF "DNS           not applied: systemd-resolved does not run and there is no resolvconf program (servers 192.0.2.53 2001:db8::53)" ||
  fail "vexoctl: $("$VEXOCTL" status)"
stop_client TERM
expect_rc 0 "no resolver"
{ start_lines "$DNS_LINE$DNS_SKIP"
  printf '⚠️  未应用 DNS: systemd-resolved does not run and there is no resolvconf program\n'
  startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
printf '%s\n' "$SETUP_CALLS" "$SERVER_CALL" "ip link set wg0 up" "ip link del wg0" | expect_calls
cmp -s /etc/resolv.conf "$SB/resolv.conf.before" || fail "/etc/resolv.conf changed: $(cat /etc/resolv.conf)"

# 9. systemd-resolved (a socket where it answers, its stub in resolv.conf):
#    domains, servers, default route; checked at every refresh and applied
#    again once it has lost them (a restart); reverted at the stop.
mkdir -p /run/systemd/resolve
/usr/bin/python3 -c 'import socket,sys,time
s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(64); time.sleep(3600)' \
  /run/systemd/resolve/io.systemd.Resolve &
RESOLVED_PID=$!
for ((i = 0; i < 100; i++)); do [[ -S /run/systemd/resolve/io.systemd.Resolve ]] && break; sleep 0.05; done
printf 'nameserver 127.0.0.53\noptions edns0 trust-ad\n' >/etc/resolv.conf
install_resolvectl
set_replies "$OK_REG" "${OK_JOIN%\}}"',"dns":"192.0.2.53"}' "$NO_PEERS"
reset_case
write_config "$CONFIG"
add_rule "resolvectl dns wg0" 0 'Link 9 (wg0): 192.0.2.53\n'
CLIENT=$CLIENT_TESTING start_client VEXO_APPLY_DNS=1 VEXO_TEST_REFRESH_MS=300
for ((i = 0; i < 100; i++)); do (($(grep -c '^resolvectl dns wg0$' "$SB/calls.log") >= 3)) && break; sleep 0.05; done
APPLY=$'resolvectl domain wg0 ~.\nresolvectl dns wg0 192.0.2.53\nresolvectl default-route wg0 yes'
[[ $(grep -v '^resolvectl dns wg0$' <<<"$(dns_calls)") == "$APPLY" ]] || fail "resolved calls: $(dns_calls)"
printf '%s\t%s\t%s\n' "resolvectl dns wg0" 0 'Link 9 (wg0):\n' >"$SB/rules"
wait_for_line "🔄 已重新应用 DNS: 192.0.2.53 (systemd-resolved, ~.)" "$SB/out/stdout"
add_rule "resolvectl dns wg0" 0 'Link 9 (wg0): 192.0.2.53\n'
stop_client TERM
expect_rc 0 "resolved"
[[ $(grep -v '^resolvectl dns wg0$' <<<"$(dns_calls)") == "$APPLY"$'\n'"$APPLY"$'\nresolvectl revert wg0' ]] ||
  fail "resolved calls: $(dns_calls)"
[[ $(tail -1 "$SB/calls.log") == "ip link del wg0" ]] || fail "the revert did not come before the interface went"
[[ $(grep -c 已重新应用 "$SB/out/stdout") == 1 ]] || fail "applied again more than once: $(cat "$SB/out/stdout")"

# 10. Split DNS: only the named domains go there, and not the default route.
reset_case
write_config "$CONFIG"
start_client VEXO_APPLY_DNS=1 "VEXO_DNS_DOMAINS=Corp.Example, bad..x,~lab.example"
stop_client TERM
[[ $(dns_calls) == $'resolvectl domain wg0 ~corp.example ~lab.example\nresolvectl dns wg0 192.0.2.53\nresolvectl default-route wg0 no\nresolvectl revert wg0' ]] ||
  fail "split DNS calls: $(dns_calls)"
{ banner; printf '⚠️  VEXO_DNS_DOMAINS 中的无效域名已跳过: "bad..x"\n'; start_lines '   DNS: 192.0.2.53
' | tail -n +3
  printf '   ✅ 已应用 DNS: 192.0.2.53 (systemd-resolved, ~corp.example ~lab.example)\n'
  startup_tail 100.64.1.2 wg0; cleanup_lines; } | expect_stdout
kill "$RESOLVED_PID"; wait "$RESOLVED_PID" 2>/dev/null || true
cmp -s /etc/resolv.conf <(printf 'nameserver 127.0.0.53\noptions edns0 trust-ad\n') || fail "/etc/resolv.conf was written"

# 11. A node up from its cache applies nothing until the background join
#     succeeds, and then that join's servers (other than the last start's).
install_resolvconf
CACHED=(VEXO_APPLY_DNS=1 VEXO_CACHED_START=1 STATE_DIRECTORY=/run/state VEXO_TEST_REJOIN_FIRST_MS=300
        VEXO_TEST_REJOIN_MAX_MS=600)
reset_case
write_config "$CONFIG"
set_replies "$OK_REG" "${OK_JOIN%\}}"',"dns":"192.0.2.53"}' "$NO_PEERS"
CLIENT=$CLIENT_TESTING start_client "${CACHED[@]}"
stop_client TERM
printf '{"POST /api/v1/node/register":{"status":502,"body":"down"},"POST /api/v1/network/join":{"status":502,"body":"down"}}' \
  >"$SB/replies.json.new" && mv "$SB/replies.json.new" "$SB/replies.json"
: >"$SB/calls.log"
CLIENT=$CLIENT_TESTING start_client "${CACHED[@]}"
grep -q '从缓存启动' "$SB/out/stdout" || fail "not up from the cache: $(cat "$SB/out/stdout")"
[[ -z $(dns_calls) ]] || fail "DNS applied from the cache: $(dns_calls)"
set_replies "$OK_REG" "${OK_JOIN%\}}"',"dns":["198.51.100.53"]}' "$NO_PEERS"
wait_for_line "   ✅ 已应用 DNS: 198.51.100.53 (resolvconf)" "$SB/out/stdout"
[[ $(cat "$SB/resolvconf/wg0") == "nameserver 198.51.100.53" ]] || fail "after the rejoin: '$(cat "$SB/resolvconf/wg0")'"
[[ $(grep -A1 '^✅ 已重新加入网络 net1' "$SB/out/stdout" | tail -1) == "   ✅ 已应用 DNS: 198.51.100.53 (resolvconf)" ]] ||
  fail "the rejoin's lines: $(cat "$SB/out/stdout")"
stop_client TERM
expect_rc 0 "rejoin"
[[ $(dns_calls) == $'resolvconf -a wg0\nresolvconf -d wg0' ]] || fail "rejoin calls: $(dns_calls)"

echo PASS
