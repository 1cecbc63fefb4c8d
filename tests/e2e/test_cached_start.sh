#!/usr/bin/env bash
# The overlay stays up while the coordinator is down. Real `wg`, `ip` and
# userspace WireGuard; the test build's short refresh and rejoin periods.
#
#   hub: vexo-coordinator :10000 (goes away, comes back), hub0 100.64.1.1 (UDP 10005)
#    ├─ n1 192.0.2.2     VEXO_CACHED_START=1, cache in its own /run/state
#    └─ n2 198.51.100.2  the same
#
#  1. Both join with the coordinator up (the transcript as without the
#     variable) and keep a cache: 0600, no secret, the other node in it.
#  2. Both stop; the coordinator goes. Without the variable a start still ends
#     with status 1 and leaves the cache alone.
#  3. Both start from their caches and ping each other directly.
#  4. The coordinator comes back with a fresh state, in which another node has
#     taken n1's address: both join again within the backoff, get new
#     addresses on their interfaces, say so once, and ping each other there.
#  5. A coordinator that refuses the join: status 1 although a cache exists,
#     and the cache is gone. A proxy's 502 page instead: a start from the cache.
#  6. A damaged cache, one for another network, and what a client killed in
#     the middle of a write leaves behind.
#
# The full drawing is at the top of overlay.sh.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
enter_sandbox "$@"
overlay_up userspace 2
command -v nft >/dev/null || skip "nft (nftables) is not installed"
VEXOCTL=$VEXO_BUILD_DIR/client-headless/vexoctl
# The path watch is held off: a node that is stopped for a while must not be
# put on relay by the other, which is not what this test is about.
CACHED=(VEXO_CACHED_START=1 STATE_DIRECTORY=/run/state VEXO_TEST_REFRESH_MS=1000
        VEXO_TEST_REJOIN_FIRST_MS=1000 VEXO_TEST_REJOIN_MAX_MS=4000 VEXO_TEST_PATH_SILENCE_MS=600000)

cache_file() { printf '%s/%s/run/state/cache.json' "$OV_DIR" "$1"; }
cache_value() { sed -n 's/^  "'"$2"'": "\(.*\)",$/\1/p' "$(cache_file "$1")"; }
# run_to_exit NODE [ENV=VAL...]: NODE's shipped client until it ends (60 s at
# most); output in $(ov_out NODE), status in RC.
run_to_exit() {
  local node=$1; shift
  RC=0
  ov_exec "$node" timeout 60 env VEXO_WG_USERSPACE="$OV_USERSPACE" "$@" "$CLIENT" \
    >"$(ov_out "$node")" 2>"$OV_DIR/$node.err" </dev/null || RC=$?
}
# expect_lines NODE: NODE's output equals stdin, where a line of stdin that
# ends in '*' only needs to start with what comes before it.
expect_lines() {
  local -a want got
  local i
  mapfile -t want
  mapfile -t got <"$(ov_out "$1")"
  for ((i = 0; i < ${#want[@]} || i < ${#got[@]}; i++)); do
    if [[ ${want[i]:-} == *'*' ]]; then
      [[ ${got[i]:-} == "${want[i]%\*}"?* ]] && continue
    else
      [[ ${got[i]-<none>} == "${want[i]-<none>}" ]] && continue
    fi
    sed "s/^/[$1] /" "$(ov_out "$1")"
    fail "$1's line $((i + 1)) is '${got[i]-<none>}', not '${want[i]-<none>}'"
  done
}
# The lines up to the join's failure when nothing answers the coordinator's port.
unreachable_lines() {
  banner
  printf '📝 注册节点...\n❌ 注册请求失败: Post "%s/api/v1/node/register": *\n' "$COORD_URL"
  printf '🔗 加入网络: net1\n❌ 加入网络请求失败: Post "%s/api/v1/network/join": *\n' "$COORD_URL"
}
# cached_lines NODE PEERS: the rest of a start from NODE's cache.
cached_lines() {
  local ip
  ip=$(cache_value "$1" address)
  printf '⚠️  协调服务器未作出答复，从缓存启动: %s\n' "$(cache_value "$1" saved)"
  printf '🌐 设置 WireGuard 接口...\n   ✅ 添加服务器 peer: vexo-coordinator:10005\n'
  printf '   ✅ WireGuard 接口 wg0 已启动\n   ✅ 本机 IP: %s\n   ✅ 已添加 %d 个对等节点\n' "$ip" "$2"
  printf '✅ 客户端启动完成\n   节点 ID: %s\n   分配 IP: %s\n   接口: wg0\n   按 Ctrl+C 退出\n' "${OV_ID[$1]}" "$ip"
}
wg0_address() { ov_exec "$1" ip -o -4 addr show dev wg0 | awk '{print $4}'; }
wait_for() {
  local what=$1 i; shift
  for ((i = 0; i < 600; i++)); do "$@" && return 0; sleep 0.05; done
  fail "timed out waiting for $what"
}

# 1. With the coordinator up, the variable changes nothing in the transcript.
ov_start_client n1 "$CLIENT_TESTING" "${CACHED[@]}"
ov_start_lines n1 100.64.1.2 0 keys | diff -u - "$(ov_out n1)" || fail "n1's start differs"
ov_start_client n2 "$CLIENT_TESTING" "${CACHED[@]}"
ov_start_lines n2 100.64.1.3 1 keys | diff -u - "$(ov_out n2)" || fail "n2's start differs"
ov_wait_line n1 "🔄 对等节点已更新: +1 ~0 -0"
ov_ping n1 100.64.1.3
key1=$(ov_config_value n1 wg_public_key)
key2=$(ov_config_value n2 wg_public_key)
wait_for "n1's cache to list n2" grep -qF "\"public_key\": \"$key2\", \"ip\": \"100.64.1.3\"" "$(cache_file n1)"
grep -qF "\"public_key\": \"$key1\", \"ip\": \"100.64.1.2\"" "$(cache_file n2)" || fail "n2's cache: $(cat "$(cache_file n2)")"
for node in n1 n2; do
  file=$(cache_file "$node")
  [[ $(stat -c %a "$file") == 600 && $(stat -c %a "${file%/*}") == 700 ]] ||
    fail "$node's cache is $(stat -c %a "$file") in a $(stat -c %a "${file%/*}") directory"
  ! grep -qF -e "$(ov_config_value "$node" wg_private_key)" -e demo-key "$file" || fail "$node's cache holds a secret"
  [[ $(cache_value "$node" network_id) == net1 && $(cache_value "$node" interface) == wg0 ]] ||
    fail "$node's cache: $(cat "$file")"
done

# 2. Both stop; the coordinator goes. The shipped client without the variable
#    ends as it always did, and reads and writes no cache.
for node in n1 n2; do ov_stop_cleanly "$node" wg0; done
ov_coordinator_stop
cp "$(cache_file n1)" "$OV_DIR/n1.cache"
touch -d '2001-01-01' "$(cache_file n1)"
run_to_exit n1
[[ $RC -eq 1 ]] || fail "n1 without the variable: status $RC"
unreachable_lines | expect_lines n1
[[ $(stat -c %Y "$(cache_file n1)") == "$(date -d 2001-01-01 +%s)" ]] && cmp -s "$OV_DIR/n1.cache" "$(cache_file n1)" ||
  fail "n1's cache changed"

# 3. From the caches: the usual lines after the join's failure and one line
#    more, the interface as before, and the two nodes reach each other.
for node in n1 n2; do
  ov_start_client "$node" "$CLIENT_TESTING" "${CACHED[@]}"
  { unreachable_lines; cached_lines "$node" 1; } | expect_lines "$node"
  [[ $(wg0_address "$node") == "$(cache_value "$node" address)/24" ]] || fail "$node's wg0 has '$(wg0_address "$node")'"
done
[[ $(ov_peers n1 wg0) == *"$key2 198.51.100.2:51820 100.64.1.3/32 5"* ]] || fail "n1's peers: $(ov_peers n1 wg0)"
ov_ping n1 100.64.1.3
ov_ping n2 100.64.1.2
ov_exec n1 "$VEXOCTL" status >"$OV_DIR/ctl.out" || fail "vexoctl status: $(cat "$OV_DIR/ctl.out")"
grep -q "^Cached start  since .*, from the cache saved .*; joining again in the background$" "$OV_DIR/ctl.out" ||
  fail "vexoctl status: $(cat "$OV_DIR/ctl.out")"
# The attempts that found nobody (after about 1, 2, 4 s) said nothing.
sleep 3
{ unreachable_lines; cached_lines n1 1; } | expect_lines n1

# 4. The coordinator is back, with a fresh state. Held off from the nodes (a
#    connection reset, as when it is down) until another node has joined, it
#    gives both of them new addresses.
hub nft -f - <<'NFT'
table inet vexo_hold {
  chain input { type filter hook input priority 0; iifname != "lo" tcp dport 10000 reject with tcp reset; }
}
NFT
ov_coordinator_start
dummy=Q4V4cQxd10s1hE+uEbPsyT1u6Lnkf3Ehf9Zqswm/8iQ=
ov_admin POST /api/v1/node/register '{"api_key":"demo-key","name":"d","node_id":"dummy","os":"x","public_key":"'$dummy'","version":"x"}' >/dev/null
reply=$(ov_admin POST /api/v1/network/join '{"network_id":"net1","node_id":"dummy","public_key":"'$dummy'"}')
[[ $reply == *'"ip_assigned":"100.64.1.2"'* ]] || fail "the other node's join: $reply"
log_before=$(wc -l <"$OV_DIR/coordinator.log")
hub nft delete table inet vexo_hold
declare -A new
for node in n1 n2; do
  for ((i = 0; i < 600; i++)); do
    new[$node]=$(sed -n 's/^✅ 已重新加入网络 net1，IP 地址: \(.*\)$/\1/p' "$(ov_out "$node")")
    [[ -n ${new[$node]} ]] && break
    sleep 0.05
  done
  [[ -n ${new[$node]} ]] || fail "$node did not join again within 30 s: $(tail -3 "$(ov_out "$node")")"
done
[[ "${new[n1]} ${new[n2]}" == "100.64.1.3 100.64.1.4" || "${new[n1]} ${new[n2]}" == "100.64.1.4 100.64.1.3" ]] ||
  fail "new addresses '${new[n1]}' and '${new[n2]}'"
for node in n1 n2; do
  [[ $(wg0_address "$node") == "${new[$node]}/24" ]] || fail "$node's wg0 has '$(wg0_address "$node")', not ${new[$node]}/24"
  [[ $(ov_config_value "$node" assigned_ip) == "${new[$node]}" ]] || fail "$node stored '$(ov_config_value "$node" assigned_ip)'"
  wait_for "$node's cache to take ${new[$node]}" test "$(cache_value "$node" address)" == "${new[$node]}"
  ov_exec "$node" "$VEXOCTL" status --json >"$OV_DIR/ctl.json"
  grep -qxF '  "cached_start": null,' "$OV_DIR/ctl.json" && grep -qxF "  \"address\": \"${new[$node]}\"," "$OV_DIR/ctl.json" ||
    fail "$node's status: $(cat "$OV_DIR/ctl.json")"
done
other() { [[ $1 == n1 ]] && echo n2 || echo n1; }
# has_peer NODE KEY ADDRESS: NODE's wg0 has KEY at ADDRESS/32, read anew each time.
has_peer() { ov_peers "$1" wg0 | grep "^$2 .* $3/32 5\$" >/dev/null; }
for node in n1 n2; do
  wait_for "$node's peer at its new address" \
    has_peer "$node" "$(ov_config_value "$(other "$node")" wg_public_key)" "${new[$(other "$node")]}"
  ov_ping "$node" "${new[$(other "$node")]}"
done
# One join each, one line each: the background join has ended.
sleep 5
for node in n1 n2; do
  [[ $(grep -c '^✅ 已重新加入网络 ' "$(ov_out "$node")") -eq 1 ]] || fail "$node said it joined again more than once"
  [[ $(tail -n +$((log_before + 1)) "$OV_DIR/coordinator.log" | grep '"path":"/api/v1/network/join"' |
       grep -c "\"node_id\":\"${OV_ID[$node]}\"") -eq 1 ]] || fail "$node joined more than once"
done
ov_stop_cleanly n1 wg0

# 5. The coordinator's word stands over the cache: a refusal ends the start
#    (status 1) and the cache goes. A proxy's error page is no word at all.
ov_coordinator_stop
cp "$(cache_file n1)" "$OV_DIR/n1.cache"
script_replies '{"success":true}' '{"success":false,"message":"node removed from net1"}' '{"success":false}' \
  >"$OV_DIR/hub/run/replies.json"
ov_coordinator_start "$SCRIPTED" --listen 0.0.0.0:10000 --replies /run/replies.json
run_to_exit n1 "${CACHED[@]}"
[[ $RC -eq 1 ]] || fail "n1 refused: status $RC"
{ banner; printf '📝 注册节点...\n   ✅ 注册成功: %s\n🔗 加入网络: net1\n❌ 加入网络失败: node removed from net1\n' "${OV_ID[n1]}"; } |
  expect_lines n1
[[ ! -e $(cache_file n1) ]] || fail "n1's cache outlived the refusal"
ov_coordinator_stop

page='<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>'
printf '{"POST /api/v1/node/register":{"status":502,"body":%s},"POST /api/v1/network/join":{"status":502,"body":%s}}' \
  "$(json_str "$page")" "$(json_str "$page")" >"$OV_DIR/hub/run/replies.json"
ov_coordinator_start "$SCRIPTED" --listen 0.0.0.0:10000 --replies /run/replies.json
cp "$OV_DIR/n1.cache" "$(cache_file n1)"
ov_start_client n1 "$CLIENT_TESTING" "${CACHED[@]}"
{ banner; printf '📝 注册节点...\n   ✅ 注册成功: %s\n🔗 加入网络: net1\n' "${OV_ID[n1]}"
  printf '❌ 加入网络失败: the coordinator assigned no IP address (no text ip_assigned in its reply)\n'
  cached_lines n1 2; } | expect_lines n1
ov_ping n1 "${new[n2]}"
ov_stop_cleanly n1 wg0

# 6. Caches that cannot serve are passed over with the reason, and the start
#    ends as without one. What a write cut short leaves beside the cache does
#    not stop it, and goes.
printf '{\n  "format": 1,\n  "saved": "2025-12-15T12:0' >"$(cache_file n1)"
run_to_exit n1 "${CACHED[@]}"
[[ $RC -eq 1 ]] || fail "n1 with a damaged cache: status $RC"
{ banner; printf '📝 注册节点...\n   ✅ 注册成功: %s\n🔗 加入网络: net1\n' "${OV_ID[n1]}"
  printf '❌ 加入网络失败: the coordinator assigned no IP address (no text ip_assigned in its reply)\n'
  printf '⚠️  启动缓存不可用: /run/state/cache.json is damaged: *\n'; } | expect_lines n1

cp "$OV_DIR/n1.cache" "$(cache_file n1)"
cp "$(ov_config n1)" "$OV_DIR/n1.config"
sed -i 's/"network_id": "net1"/"network_id": "net2"/' "$(ov_config n1)"
run_to_exit n1 "${CACHED[@]}"
[[ $RC -eq 1 ]] || fail "n1 with a cache for another network: status $RC"
grep -qxF '⚠️  启动缓存不可用: it is for network net1, not net2' "$(ov_out n1)" || fail "n1: $(cat "$(ov_out n1)")"
[[ $(tail -1 "$(ov_out n1)") == '⚠️  启动缓存不可用: '* ]] || fail "n1 went on after the cache line"
cp "$OV_DIR/n1.config" "$(ov_config n1)"

# A writer killed between writing its temporary file and renaming it leaves
# the old cache whole and a piece of the new one beside it.
head -c 100 "$OV_DIR/n1.cache" >"${OV_DIR}/n1/run/state/.cache.json.tmp-Xy12Zw"
ov_start_client n1 "$CLIENT_TESTING" "${CACHED[@]}"
grep -qxF "   分配 IP: ${new[n1]}" "$(ov_out n1)" || fail "n1 did not start from its cache: $(cat "$(ov_out n1)")"
[[ ! -e $OV_DIR/n1/run/state/.cache.json.tmp-Xy12Zw ]] || fail "the piece of a cut-short write is still there"
ov_ping n1 "${new[n2]}"

for node in n1 n2; do ov_stop_cleanly "$node" wg0; done
overlay_down
left=$(overlay_leftovers)
[[ -z $left ]] || fail "left behind: '$left'"
echo PASS
