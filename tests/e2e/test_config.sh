#!/usr/bin/env bash
# Start-up with a configuration file that is missing, unreadable, malformed or
# incomplete: the exact console transcript, status 1, and no coordinator
# request and no tool run.
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
install_fake_tools
start_scripted "$(script_replies '{"success":true}' '{"success":true,"ip_assigned":"100.64.1.2"}' '{"success":true,"peers":[]}')"

sample() {
  cat <<OUT
❌ 配置文件不存在: $1
请创建配置文件，示例:
{
  "api_key": "从服务端获取",
  "node_name": "$2",
  "network_id": "网络ID",
  "wg_private_key": "",
  "wg_public_key": ""
}
请先配置 /etc/vexo/client.json
OUT
}

nothing_else_happened() {
  [[ $RC -eq 1 ]] || fail "status $RC, want 1"
  [[ ! -s $SB/requests.log ]] || fail "a coordinator request was sent: $(cat "$SB/requests.log")"
  [[ ! -s $SB/calls.log ]] || fail "a tool ran: $(cat "$SB/calls.log")"
}

# Missing file; the sample carries the host name unescaped.
reset_case
printf '%s' 'edge"7&' >/proc/sys/kernel/hostname
run_client_until_exit
{ banner; sample /etc/vexo/client.json 'edge"7&'; } | expect_stdout
nothing_else_happened
hostname vexo-test-host

# Whatever cannot be read as the file counts as missing (a FIFO must not
# block); VEXO_CONFIG names another path, and an empty one means the default.
for how in directory fifo elsewhere empty-variable; do
  reset_case
  env=()
  shown=/etc/vexo/client.json
  case $how in
    directory) mkdir -p /etc/vexo/client.json ;;
    fifo) mkdir -p /etc/vexo && mkfifo /etc/vexo/client.json ;;
    elsewhere) env=(VEXO_CONFIG=/tmp/elsewhere/node.json) shown=/tmp/elsewhere/node.json ;;
    empty-variable) env=(VEXO_CONFIG=) ;;
  esac
  run_client_until_exit "${env[@]}"
  { banner; sample "$shown" vexo-test-host; } | expect_stdout
  nothing_else_happened
done

# Files that do not decode: the reason follows the failure marker.
format_case() {  # CONTENT
  reset_case
  write_config "$1"
  run_client_until_exit
  nothing_else_happened
  mapfile -t lines <"$SB/out/stdout"
  [[ ${#lines[@]} -eq 4 ]] || { cat "$SB/out/stdout"; fail "want 4 lines for $(printf %q "$1")"; }
  [[ ${lines[2]} == "❌ 配置文件格式错误: "?* ]] || fail "no format error line for $(printf %q "$1"): ${lines[2]}"
  [[ ${lines[3]} == "请先配置 /etc/vexo/client.json" ]] || fail "last line: ${lines[3]}"
}
format_case $'\xEF\xBB\xBF{"network_id":"n"}'
format_case '{"network_id":5}'
format_case '{"network_id":"n"} {}'
format_case '["network_id"]'
format_case ''
format_case '{"network_id":"n",'
format_case '{"network_id":"n","wg_private_key":"qLv2dmFvM3y2n9mV4f5WQ1rj7kJtqfLjz3c8P7Jp0Gk=" x}'
grep -q qLv2dmFvM3y2 "$SB/out/stdout" && fail "the error description shows the private key"

# Missing, null or empty network_id.
for content in '{}' 'null' '{"network_id":null}' '{"network_id":""}' '{"network_id":"n","network_id":null,"Network_ID":""}'; do
  reset_case
  write_config "$content"
  run_client_until_exit
  { banner; printf '❌ 未配置 network_id\n请先配置 /etc/vexo/client.json\n'; } | expect_stdout
  nothing_else_happened
done

echo PASS
