#!/usr/bin/env bash
# Faults around the client: signals at each start-up stage, tools that hang or
# flood, configuration files that cannot be used, and saves that cannot be
# written. Each case checks what the operator sees and that nothing is lost.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools

OK_REG='{"success":true}'
OK_JOIN='{"success":true,"ip_assigned":"100.64.1.2"}'
NO_PEERS='{"success":true,"peers":[]}'
start_scripted "$(script_replies "$OK_REG" "$OK_JOIN" "$NO_PEERS")"
CONFIG='{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'

# start_bg [ENV=VAL...]: the client in the background without waiting.
start_bg() {
  : >"$SB/out/stdout"  # before the child's own redirection (see start_client)
  env --default-signal=INT "$@" "$CLIENT" >"$SB/out/stdout" 2>"$SB/out/stderr" </dev/null &
  CLIENT_PID=$!
}
wait_for_call() {  # TEXT: until a fake tool has been called with this line
  local i
  for ((i = 0; i < 400; i++)); do
    grep -qxF -- "$1" "$SB/calls.log" && return 0
    sleep 0.05
  done
  fail "no call '$1': $(cat "$SB/calls.log")"
}
wait_exit() {  # waits for the client, at most 10 s; status in $RC
  local i
  for ((i = 0; i < 200; i++)); do
    kill -0 "$CLIENT_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$CLIENT_PID" 2>/dev/null && fail "the client did not end"
  RC=0
  wait "$CLIENT_PID" || RC=$?
}
slow_replies() {  # MS: the registration reply waits this long
  printf '{"POST /api/v1/node/register":{"status":200,"body":"{}","delay_ms":%d},"POST /api/v1/network/join":{"status":200,"body":%s},"GET /api/v1/network/peers":{"status":200,"body":%s}}' \
    "$1" "$(json_str "$OK_JOIN")" "$(json_str "$NO_PEERS")" >"$SB/replies.json"
}

# 1. Before the report, SIGTERM and SIGINT keep their inherited effect: the
#    process ends at once, with no cleanup lines.
for sig in TERM INT; do
  reset_case
  write_config "$CONFIG"
  slow_replies 5000
  start_bg
  wait_for_line "📝 注册节点..." "$SB/out/stdout"
  kill -s "$sig" "$CLIENT_PID"
  wait_exit
  [[ $RC -eq $((128 + $(kill -l "$sig"))) ]] || fail "SIG$sig during registration: status $RC"
  ! grep -q '正在清理' "$SB/out/stdout" || fail "cleanup ran before the report"
done

# 2. SIGTERM while a set-up tool hangs ends the client (the tool is left to
#    its own fate, as the next start removes the half-built interface).
reset_case
write_config "$CONFIG"
set_replies "$OK_REG" "$OK_JOIN" "$NO_PEERS"
add_rule "wg set wg0 private-key *" 0 "@sleep:30"
start_bg
wait_for_call "wg set wg0 private-key /etc/vexo/wg_private.key"
kill -TERM "$CLIENT_PID"
wait_exit
[[ $RC -eq 143 ]] || fail "SIGTERM with a hanging tool: status $RC"
stop_sleepers

# 3. SIGINT inherited as ignored stays ignored until the client waits for it,
#    then it stops the client like SIGTERM.
reset_case
write_config "$CONFIG"
slow_replies 1500
bash -c 'trap "" INT; exec "$0"' "$CLIENT" >"$SB/out/stdout" 2>"$SB/out/stderr" </dev/null &
CLIENT_PID=$!
wait_for_line "📝 注册节点..." "$SB/out/stdout"
kill -INT "$CLIENT_PID"
wait_for_line "   按 Ctrl+C 退出" "$SB/out/stdout"
kill -INT "$CLIENT_PID"
wait_exit
[[ $RC -eq 0 ]] || fail "ignored SIGINT: status $RC"
[[ $(tail -1 "$SB/out/stdout") == 已退出 ]] || fail "no clean stop after SIGINT"

# 4. A second signal during the cleanup does not interrupt it.
reset_case
write_config "$CONFIG"
set_replies "$OK_REG" "$OK_JOIN" "$NO_PEERS"
start_client
add_rule "ip link del wg0" 0 "@sleep:1.5"
kill -TERM "$CLIENT_PID"
wait_for_line "🧹 清理 WireGuard 接口..." "$SB/out/stdout"
kill -INT "$CLIENT_PID"
kill -TERM "$CLIENT_PID" 2>/dev/null || true
wait_exit
[[ $RC -eq 0 && $(tail -1 "$SB/out/stdout") == 已退出 ]] || fail "second signal broke the cleanup: status $RC"

# 5. Signals other than SIGINT and SIGTERM end a running client without
#    cleanup.
reset_case
write_config "$CONFIG"
start_client
kill -HUP "$CLIENT_PID"
wait_exit 2>/dev/null
[[ $RC -eq 129 ]] || fail "SIGHUP: status $RC"
! grep -q '清理' "$SB/out/stdout" || fail "SIGHUP ran the cleanup"

# 6. A tool that floods its output: shown whole, nothing breaks.
reset_case
write_config "$CONFIG"
add_rule "wg set wg0 listen-port 51820" 1 "@bytes:5000000"
run_client_until_exit
[[ $RC -eq 1 ]] || fail "flooding tool: status $RC"
[[ $(tail -1 "$SB/out/stdout") == "WireGuard 设置失败" ]] || fail "flooding tool: last line"
flood=$(grep '^      输出: ' "$SB/out/stdout")
[[ ${#flood} -eq $((5000000 + 10)) && $flood == "      输出: xxx"* && $flood == *xxx ]] || fail "the flood was not shown whole (${#flood} characters)"

# 7. Configuration files that cannot be used.
reset_case
mkdir -p /etc/vexo
head -c 20000000 /dev/zero | tr '\0' ' ' >/etc/vexo/client.json
run_client_until_exit
[[ $RC -eq 1 ]] && grep -q '^❌ 配置文件格式错误: .*larger than' "$SB/out/stdout" || fail "huge config: $(sed -n 3p "$SB/out/stdout")"
reset_case
write_config "$CONFIG"
chmod 0600 /etc/vexo/client.json
RC=0
timeout 20 setpriv --reuid=65534 --regid=65534 --clear-groups "$CLIENT" >"$SB/out/stdout" 2>&1 || RC=$?
[[ $RC -eq 1 ]] && grep -qx '❌ 配置文件不存在: /etc/vexo/client.json' "$SB/out/stdout" || fail "unreadable config: $(cat "$SB/out/stdout")"

# 8. Saves that cannot be written keep the old file whole and say why.
for how in full ro; do
  reset_case
  mkdir -p /etc/vexo
  mount -t tmpfs -o size=8k vexo-small /etc/vexo
  write_config '{"network_id":"net1"}'
  if [[ $how == full ]]; then
    head -c 65536 /dev/zero >/etc/vexo/filler 2>/dev/null || true
  else
    mount -o remount,ro /etc/vexo
  fi
  start_client
  stop_client TERM
  [[ $(cat /etc/vexo/client.json) == '{"network_id":"net1"}' ]] || fail "the old file was damaged ($how)"
  ls -a /etc/vexo | grep -q '\.tmp' && fail "a temporary file was left behind ($how)"
  umount /etc/vexo
  [[ $RC -eq 0 ]] || fail "status $RC ($how)"
  [[ $(grep -c '^⚠️  保存配置失败: ' "$SB/out/stdout") -eq 2 ]] || fail "want a save warning after the keys and after the join ($how): $(cat "$SB/out/stdout")"
done
echo PASS
