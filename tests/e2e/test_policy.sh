#!/usr/bin/env bash
# An access policy on site B's router (VEXO_POLICY), with the real `wg`, `ip`
# and `nft`, userspace WireGuard and the stand-in coordinator's groups:
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1, routes the underlay
#    ├─ n1 192.0.2.2                 group "web"
#    ├─ n2 198.51.100.2              site B's router, with the policy: lb 198.51.100.128/25,
#    │                               host .130 listening on TCP 8080 and 9090
#    └─ n3 behind NAT r3 (keep)      site A's router: la 203.0.113.128/25 (no group)
#   every node accepts routes; refresh every 2 s
#
#   policy: web may reach lb's host on TCP 8080, and ping the router and the LAN
#
#   1. the policy is in force before the link is raised: the transcript says so
#      before the interface lines; the table holds its chains
#   2. n1 (web): TCP 8080 to lb's host opens, 9090 does not; pings the router
#      and lb's host
#   3. n3 (no group): refused everywhere, counted as "no rule"; site A's LAN
#      host neither reaches lb
#   4. lb's host opens connections to n3 and to site A: the replies pass
#   5. a refresh moves n3 into web and n1 out: the sources follow
#   6. a bad change on disk keeps the policy in force (one line); a good one is
#      applied within 5 s without touching the interface or the peers
#   7. vexoctl status, --json and metrics show the policy and the drop counts
#   8. SIGTERM: the table goes
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/sites.sh"
enter_sandbox "$@"
ov_two_sites userspace

POLICY=/etc/netns/${OV_NS[n2]}/vexo/policy.json
write_policy() { printf '%s\n' "$1" >"$POLICY.new" && mv "$POLICY.new" "$POLICY"; }
mkdir -p "$(dirname "$POLICY")"
write_policy '{"inbound": [
  {"from": ["group:web"], "to": ["198.51.100.130"], "proto": "tcp", "ports": ["8080"]},
  {"from": ["group:web"], "to": ["self", "198.51.100.128/25"], "proto": "icmp"}
]}'
# lb's host answers "ok" on each port.
ov_lan lb /usr/bin/python3 -c '
import socket, threading
def serve(port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port)); s.listen(16)
    while True:
        c, _ = s.accept(); c.sendall(b"ok\n"); c.close()
for p in (8080, 9090): threading.Thread(target=serve, args=(p,), daemon=True).start()
threading.Event().wait()' &  # ended with lb's namespace

ov_admin POST /api/v1/admin/groups "{\"network_id\":\"net1\",\"node_id\":\"${OV_ID[n1]}\",\"groups\":[\"web\"]}" |
  grep -q '"success":true' || fail "the coordinator did not take n1's groups"
ACCEPT=(VEXO_ACCEPT_ROUTES=1 VEXO_TEST_REFRESH_MS=2000)
ov_start_client n3 "$CLIENT_TESTING" "${ACCEPT[@]}" VEXO_ADVERTISE_ROUTES="$SITE_A"
ov_start_client n1 "$CLIENT_TESTING" "${ACCEPT[@]}"
ov_start_client n2 "$CLIENT_TESTING" "${ACCEPT[@]}" VEXO_ADVERTISE_ROUTES="$SITE_B" VEXO_POLICY=/etc/vexo/policy.json \
  VEXO_TEST_HEARTBEAT_MS=1000

# tcp_open NODE HOST PORT: a connection opens and says "ok".
tcp_open() { [[ $(ov_exec "$1" timeout 3 bash -c "exec 3<>/dev/tcp/$2/$3 && head -c 2 <&3" 2>/dev/null) == ok ]]; }
no_answer() { ! ov_exec "$1" ping -n -c 2 -i 0.3 -W 1 "$2" >/dev/null 2>&1; }
N2_IP=$(ov_config_value n2 assigned_ip)
N3_IP=$(ov_config_value n3 assigned_ip)

# 1.
out=$(ov_out n2)
policy_at=$(grep -n '^🛡️  访问策略已生效: /etc/vexo/policy.json (2 条规则, nftables 表 inet vexo)$' "$out" | cut -d: -f1)
iface_at=$(grep -n '^🌐 设置 WireGuard 接口...$' "$out" | cut -d: -f1)
[[ -n $policy_at && -n $iface_at && $policy_at -lt $iface_at ]] || fail "the policy was not in force before the interface: $(cat "$out")"
grep -qx '   ⚠️  访问策略中的 group:web 没有匹配任何节点' "$out" && fail "n1's group was not seen at start: $(cat "$out")"
# (A listing may fail while the client changes the table: tried again.)
has_rule() { n2 nft list chain inet vexo inbound_forward | grep -q 'ip daddr 198.51.100.130 ip saddr @term_0 tcp dport 8080 accept'; }
ov_until 5 "n2's table holds the rule" has_rule

# 2.
ov_until 10 "n1 routes site B" ov_routed n1 "$SITE_B"
ov_ping n1 "$N2_IP" >/dev/null || fail "n1 (web) cannot ping the router"
ov_ping n1 "$SITE_B_HOST" >/dev/null || fail "n1 (web) cannot ping lb's host"
tcp_open n1 "$SITE_B_HOST" 8080 || fail "n1 (web) cannot open TCP 8080 on lb's host"
tcp_open n1 "$SITE_B_HOST" 9090 && fail "n1 opened TCP 9090, which no rule allows"

# 3.
before=$(ov_dropped n2 no_rule)
no_answer n3 "$N2_IP" || fail "n3 (no group) pinged the router"
no_answer n3 "$SITE_B_HOST" || fail "n3 (no group) pinged lb's host"
tcp_open n3 "$SITE_B_HOST" 8080 && fail "n3 (no group) opened TCP 8080"
no_answer la "$SITE_B_HOST" || fail "site A's host pinged lb's host"
ov_until 5 "n2 counts the refused packets ($before before)" ov_dropped_at_least n2 no_rule $((before + 6))

# 4. Opened from lb: conntrack lets the replies in.
ov_ping lb "$N3_IP" >/dev/null || fail "lb's host gets no reply from n3"
ov_ping lb "$SITE_A_HOST" >/dev/null || fail "lb's host gets no reply from site A's host"
ov_ping n2 "$N3_IP" >/dev/null || fail "the router gets no reply from n3"

# 5.
ov_admin POST /api/v1/admin/groups "{\"network_id\":\"net1\",\"node_id\":\"${OV_ID[n3]}\",\"groups\":[\"web\",\"bad name\"]}" >/dev/null
ov_admin POST /api/v1/admin/groups "{\"network_id\":\"net1\",\"node_id\":\"${OV_ID[n1]}\",\"groups\":[]}" >/dev/null
ov_until 10 "n3 in web reaches lb's host" tcp_open n3 "$SITE_B_HOST" 8080
ov_until 10 "n1 out of web is refused" no_answer n1 "$SITE_B_HOST"
ov_wait_line n2 "   ⚠️  拒绝 peer $N3_IP 的组 \"bad name\": not a group name (1 to 64 letters, digits, '-', '_', '.')"

# 6.
lines_before=$(wc -l <"$out")
write_policy '{"inbound": [{"from": ["group:web"], "to": ["198.51.100.130"], "proto": "tcp", "ports": ["80"]}'
said() { grep -qF -- "$1" "$out"; }
ov_until 5 "the bad change said" said "⚠️  访问策略 /etc/vexo/policy.json 无效，原策略继续生效: the file: not JSON: "
tcp_open n3 "$SITE_B_HOST" 8080 || fail "the bad change lifted the policy in force"
write_policy '{"inbound": [{"from": ["node:'"${OV_ID[n1]}"'"], "to": ["198.51.100.130"], "proto": "tcp", "ports": ["9090"]}]}'
ov_until 5 "the good change applied" said "🔄 访问策略已重新加载: /etc/vexo/policy.json (1 条规则)"
tcp_open n1 "$SITE_B_HOST" 9090 || fail "the new policy does not let n1 reach TCP 9090"
tcp_open n3 "$SITE_B_HOST" 8080 && fail "the old policy's rule outlived the reload"
ov_dropped_at_least n2 no_rule $((before + 6)) || fail "the reload lost the counts: $(ov_dropped n2 no_rule)"
new_lines=$(tail -n +"$((lines_before + 1))" "$out" | grep -v '已重新加载\|无效，原策略' || true)
[[ -z $new_lines ]] || fail "the reload said more than its line: $new_lines"

# 7. The counts as of the last heartbeat (every second here; the status is
#    read once, so it is one heartbeat's).
VEXOCTL=$VEXO_BUILD_DIR/client-headless/vexoctl
n2 "$VEXOCTL" status | grep -qx "Dropped     not carried [0-9]*, bad source [0-9]*, no rule [1-9][0-9]* (table inet vexo)" ||
  fail "no drop row: $(n2 "$VEXOCTL" status)"
n2 "$VEXOCTL" status | grep -qx 'Policy      /etc/vexo/policy.json, 1 rule, loaded .*' || fail "no policy row: $(n2 "$VEXOCTL" status)"
n2 "$VEXOCTL" status --json | grep -q '"filter": {"table": "inet vexo", "dropped": {"not_carried": [0-9]*, "bad_source": [0-9]*, "no_rule": [1-9][0-9]*}, "policy": {"file": "/etc/vexo/policy.json", "rules": 1, "loaded_at": [0-9]*, "last_load": "loaded"}}' ||
  fail "status --json: $(n2 "$VEXOCTL" status --json)"
n2 "$VEXOCTL" metrics | grep -q '^vexo_overlay_dropped_packets_total{network="",reason="no_rule"} [1-9]' ||
  fail "metrics: $(n2 "$VEXOCTL" metrics | grep dropped)"

# 8.
ov_stop_client n2 TERM
[[ $RC -eq 0 ]] || fail "n2 exited with status $RC"
if ov_nft_tables n2 | grep -qx 'inet vexo'; then fail "n2 left its table"; fi
echo "PASS"
