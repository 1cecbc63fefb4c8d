#!/usr/bin/env bash
# Coordinator replies built to hurt: huge, deeply nested, invalid UTF-8, and a
# body that never ends. The client must handle each as its rules say, without
# crashing, hanging or growing without bound.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools

OK_JOIN='{"success":true,"ip_assigned":"100.64.1.2"}'
NO_PEERS='{"success":true,"peers":[]}'
CONFIG='{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'
start_scripted "$(script_replies '{}' "$OK_JOIN" "$NO_PEERS")"

# register_from_file FILE: the registration reply's body comes from FILE.
register_from_file() {
  printf '{"POST /api/v1/node/register":{"status":200,"body_file":"%s"},"POST /api/v1/network/join":{"status":200,"body":%s},"GET /api/v1/network/peers":{"status":200,"body":%s}}' \
    "$1" "$(json_str "$OK_JOIN")" "$(json_str "$NO_PEERS")" >"$SB/replies.json"
}
registration_line() { sed -n 4p "$SB/out/stdout"; }
run_and_stop() {
  start_client
  stop_client TERM
  [[ $RC -eq 0 ]] || fail "status $RC"
}

# 1. A 50 MB message is handled whole.
reset_case
write_config "$CONFIG"
{ printf '{"success":false,"message":"'; head -c 50000000 /dev/zero | tr '\0' m; printf '"}'; } >"$SB/huge.json"
register_from_file "$SB/huge.json"
run_and_stop
line=$(registration_line)
[[ ${#line} -eq $((50000000 + 10)) && $line == "⚠️  注册失败: mmm"* ]] || fail "huge message not printed whole (${#line} characters)"

# 2. 100,000 levels of nesting are refused as a whole: an empty reply, which
#    registration counts as success.
reset_case
write_config "$CONFIG"
{ printf '{"success":false,"message":'; head -c 100000 /dev/zero | tr '\0' '['; head -c 100000 /dev/zero | tr '\0' ']'; printf '}'; } >"$SB/deep.json"
register_from_file "$SB/deep.json"
run_and_stop
[[ $(registration_line) == "   ✅ 注册成功: $MACHINE_ID" ]] || fail "deep reply: $(registration_line)"

# 3. Invalid UTF-8 inside texts becomes U+FFFD, one per bad byte.
reset_case
write_config "$CONFIG"
printf '{"success":false,"message":"a\xffb\xe4\xb8c\xed\xa0\x80d 中"}' >"$SB/bad.json"
register_from_file "$SB/bad.json"
run_and_stop
[[ $(registration_line) == "⚠️  注册失败: a�b��c���d 中" ]] || fail "invalid UTF-8: $(registration_line)"

# 4. A body past 64 MiB is abandoned: a transport failure for registration,
#    an empty peer list (and no output) for the peers.
reset_case
write_config "$CONFIG"
{ printf '{"message":"'; head -c $((65 << 20)) /dev/zero | tr '\0' z; printf '"}'; } >"$SB/endless.json"
register_from_file "$SB/endless.json"
run_and_stop
[[ $(registration_line) == '❌ 注册请求失败: Post "'"$COORD_URL"'/api/v1/node/register": reply body larger than 64 MiB' ]] ||
  fail "oversized reply: $(registration_line)"
reset_case
write_config "$CONFIG"
printf '{"POST /api/v1/node/register":{"status":200,"body":"{}"},"POST /api/v1/network/join":{"status":200,"body":%s},"GET /api/v1/network/peers":{"status":200,"body_file":"%s"}}' \
  "$(json_str "$OK_JOIN")" "$SB/endless.json" >"$SB/replies.json"
run_and_stop
grep -qx '   ✅ 已添加 0 个对等节点' "$SB/out/stdout" || fail "oversized peer list"
rm -f "$SB/endless.json" "$SB/huge.json"

echo PASS
