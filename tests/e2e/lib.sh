# Shared helpers for the end-to-end tests. Every test runs the real client as a
# child process inside the sandbox of sandbox.sh (own network, mount, UTS and
# PID namespaces; everything writable is the sandbox's own). Nothing here
# touches the host's network, processes or /etc.

set -euo pipefail
# The client's lines are UTF-8, and tests measure them in characters: the same
# whatever locale the caller has (a new machine's root may have none set).
# C.UTF-8 is built into Debian's C library.
export LC_ALL=C.UTF-8

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$E2E_DIR/sandbox.sh"
: "${VEXO_BUILD_DIR:?set VEXO_BUILD_DIR to the build directory}"
CLIENT=${VEXO_CLIENT:-$VEXO_BUILD_DIR/client-headless/vexo-client}
CLIENT_TESTING=$VEXO_BUILD_DIR/client-headless/vexo-client-testing
COORDINATOR=$VEXO_BUILD_DIR/coordinator/vexo-coordinator
SCRIPTED=$VEXO_BUILD_DIR/coordinator/vexo-scripted-coordinator
MACHINE_ID=0123456789abcdef0123456789abcdef
DEMO_HUB_KEY=$(cat "$E2E_DIR/../fixtures/demo-hub.key")
SERVER_PUB=Nok71s6/yT/+Z+LQuaZH05vrTxn1tI6O/Z889uqAaiw=

# A TLS build speaks https to the coordinator. The scripted coordinator then
# serves with a certificate from a CA made for the sandbox, which the client
# trusts through SSL_CERT_FILE; transcripts differ only in the URL's scheme.
COORD_TLS=0
grep -qx '#define VEXO_COORDINATOR_TLS 1' "$VEXO_BUILD_DIR/client-headless/build_constants.h" 2>/dev/null && COORD_TLS=1
COORD_URL=$( ((COORD_TLS)) && echo https || echo http)://vexo-coordinator:10000
COORD_TLS_ARGS=()

# The identity files every test host starts with; setup_sandbox calls it once
# /etc is an overlay of the sandbox's own.
sandbox_identity() {
  rm -f /etc/machine-id /etc/os-release /etc/hosts
  printf '%s\n' "$MACHINE_ID" >/etc/machine-id
  printf 'NAME="Debian GNU/Linux"\nID=debian\nVERSION_ID="12"\n' >/etc/os-release
  printf '127.0.0.1 localhost\n127.0.0.1 vexo-coordinator\n' >/etc/hosts
  rm -rf /etc/vexo
  # In /etc, not /run: the overlay's namespaces each get a /run of their own.
  if ((COORD_TLS)); then make_test_ca /etc/vexo-tls; fi
}

# make_test_ca DIR: a CA, and a certificate it signs for the coordinator's
# names; the client is told to trust the CA, and the scripted coordinator to
# serve the certificate.
make_test_ca() {
  mkdir -p "$1"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=vexo-test-ca \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout "$1/ca.key" -out "$1/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=vexo-coordinator \
    -keyout "$1/server.key" -out "$1/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:vexo-coordinator,DNS:localhost,IP:127.0.0.1\n' >"$1/server.ext"
  openssl x509 -req -in "$1/server.csr" -CA "$1/ca.pem" -CAkey "$1/ca.key" -CAcreateserial -days 2 \
    -extfile "$1/server.ext" -out "$1/server.pem" 2>/dev/null
  export SSL_CERT_FILE=$1/ca.pem
  COORD_TLS_ARGS=(--tls-cert "$1/server.pem" --tls-key "$1/server.key")
}

# Fake `wg` and `ip`: each call appends "prog arg1 arg2 ..." to $SB/calls.log.
# $SB/rules holds lines "GLOB<TAB>EXIT<TAB>OUTPUT" (OUTPUT with printf %b
# escapes); the first rule whose glob matches "prog args..." decides. Without a
# rule, `wg genkey`/`wg pubkey` answer fixed keys and everything else succeeds.
# OUTPUT "@sleep:N" sleeps N seconds instead (the sleep's pid goes to
# $SB/sleepers, for stop_sleepers); "@bytes:N" prints N bytes.
FAKE_PRIV=qLv2dmFvM3y2n9mV4f5WQ1rj7kJtqfLjz3c8P7Jp0Gk=
FAKE_PUB=bXlGYWtlUHVibGljS2V5Rm9yVGVzdGluZ09ubHkxMjM=
install_fake_tools() {
  : >"$SB/rules"
  : >"$SB/calls.log"
  local prog
  for prog in wg ip; do
    rm -f "$SB/bin/$prog"
    cat >"$SB/bin/$prog" <<FAKE
#!/bin/bash
line="$prog \$*"
printf '%s\n' "\$line" >>"$SB/calls.log"
# A batch's commands follow its own line, each as the command it stands for.
[[ \$line == *" -batch -" ]] && sed "s/^/$prog /" >>"$SB/calls.log"
while IFS=\$'\t' read -r glob code out; do
  [[ -z \$glob ]] && continue
  if [[ \$line == \$glob ]]; then
    case "\$out" in
      @sleep:*) sleep "\${out#@sleep:}" & echo \$! >>"$SB/sleepers"; wait \$! ;;
      @bytes:*) head -c "\${out#@bytes:}" /dev/zero | tr '\\0' x ;;
      ?*) printf '%b' "\$out" ;;
    esac
    exit "\$code"
  fi
done <"$SB/rules"
case "\$line" in
  "wg genkey") echo "$FAKE_PRIV" ;;
  "wg pubkey") cat >/dev/null; echo "$FAKE_PUB" ;;
esac
exit 0
FAKE
    chmod +x "$SB/bin/$prog"
  done
  export PATH="$SB/bin:/usr/sbin:/usr/bin:/sbin:/bin"
}

# stop_sleepers: ends the sleeps of "@sleep:N" rules still running.
stop_sleepers() {
  [[ -f $SB/sleepers ]] || return 0
  xargs -r kill 2>/dev/null <"$SB/sleepers" || true
  : >"$SB/sleepers"
}

# add_rule GLOB EXIT [OUTPUT]
add_rule() { printf '%s\t%s\t%s\n' "$1" "$2" "${3:-}" >>"$SB/rules"; }

write_config() { mkdir -p /etc/vexo; printf '%s' "$1" >/etc/vexo/client.json; }
# write_node: a configuration for net1 with the fake tools' key pair (no
# key generation runs).
write_node() { write_config '{"network_id":"net1","wg_private_key":"'$FAKE_PRIV'","wg_public_key":"'$FAKE_PUB'"}'; }

# start_scripted REPLIES_JSON: a coordinator that answers from a script.
start_scripted() {
  printf '%s' "$1" >"$SB/replies.json"
  : >"$SB/requests.log"
  "$SCRIPTED" --listen 127.0.0.1:10000 --replies "$SB/replies.json" --log "$SB/requests.log" \
    "${COORD_TLS_ARGS[@]}" >"$SB/scripted.out" 2>&1 &
  SCRIPTED_PID=$!
  wait_port 10000
}

wait_port() {
  local i
  for i in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "nothing listens on port $1"
}

# run_client_until_exit [ENV=VAL...]: runs the client to its end; output in
# $SB/out/stdout, status in $RC.
run_client_until_exit() {
  RC=0
  timeout 60 env "$@" "$CLIENT" >"$SB/out/stdout" 2>"$SB/out/stderr" </dev/null || RC=$?
}

# start_client [ENV=VAL...]: runs the client in the background until its report
# is out; its pid in $CLIENT_PID. (A background job of a script starts with
# SIGINT ignored; the client gets the default, as from a terminal.)
start_client() {
  # Emptied here, not by the redirection below: that happens in the child,
  # which may run after the wait has already read the last run's report.
  : >"$SB/out/stdout"
  env --default-signal=INT "$@" "$CLIENT" >"$SB/out/stdout" 2>"$SB/out/stderr" </dev/null &
  CLIENT_PID=$!
  wait_for_line "   按 Ctrl+C 退出" "$SB/out/stdout"
}

# wait_for_line TEXT FILE [SECONDS]
wait_for_line() {
  local i limit=$(( ${3:-20} * 20 ))
  for ((i = 0; i < limit; i++)); do
    grep -qxF -- "$1" "$2" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "--- $2:"; cat "$2" || true
  fail "no line '$1' in $2"
}

# stop_client SIGNAL: sends it and waits; status in $RC.
stop_client() {
  kill -s "$1" "$CLIENT_PID"
  RC=0
  wait "$CLIENT_PID" || RC=$?
}

# expect_rc STATUS WHAT: the last client run ended with STATUS.
expect_rc() { [[ $RC -eq $1 ]] || fail "$2: status $RC, want $1"; }

# expect_stdout: compares $SB/out/stdout with stdin, byte for byte (with the
# coordinator's URL as this build has it).
expect_stdout() {
  if ! sed "s|http://vexo-coordinator:10000|$COORD_URL|g" | diff -u - "$SB/out/stdout" >"$SB/out/diff"; then
    cat "$SB/out/diff"
    fail "client output differs from the expected transcript"
  fi
  [[ ! -s $SB/out/stderr ]] || fail "client wrote to stderr: $(cat "$SB/out/stderr")"
}

expect_calls() {
  if ! diff -u - "$SB/calls.log" >"$SB/out/calls.diff"; then
    cat "$SB/out/calls.diff"
    fail "tool calls differ from the expected ones"
  fi
}

banner() {
  printf 'VEXO SD-WAN 客户端 v7.55-headless (headless + WireGuard)\n==================================================\n'
}

# json_str TEXT: TEXT as a JSON string literal (for building reply scripts).
json_str() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\t'/\\t}
  printf '"%s"' "$s"
}

# script_replies REGISTER_BODY JOIN_BODY PEERS_BODY: a reply script for the
# scripted coordinator (bodies are raw reply texts; "-" leaves the route out).
script_replies() {
  local out="{" sep=""
  if [[ $1 != - ]]; then out+="$sep\"POST /api/v1/node/register\":{\"status\":200,\"body\":$(json_str "$1")}"; sep=,; fi
  if [[ $2 != - ]]; then out+="$sep\"POST /api/v1/network/join\":{\"status\":200,\"body\":$(json_str "$2")}"; sep=,; fi
  if [[ $3 != - ]]; then out+="$sep\"GET /api/v1/network/peers\":{\"status\":200,\"body\":$(json_str "$3")}"; sep=,; fi
  out+="$sep\"POST /api/v1/node/heartbeat\":{\"status\":200,\"body\":\"{\\\"success\\\":true}\"}"
  printf '%s}' "$out"
}

# set_replies ...: replaces the running scripted coordinator's script.
set_replies() { script_replies "$@" >"$SB/replies.json.new"; mv "$SB/replies.json.new" "$SB/replies.json"; }

# loop_fixtures: the replies and peer entries the loop tests share: peers n2
# (with an endpoint, and the same moved to another one) and n4 (without).
loop_fixtures() {
  K2=3unbQAye1D35fYeMjxn9MByL3yUtl1NE7BJSGEgdXBM=
  K4=Q4V4cQxd10s1hE+uEbPsyT1u6Lnkf3Ehf9Zqswm/8iQ=
  OK_REG='{"success":true}'
  OK_JOIN='{"success":true,"ip_assigned":"100.64.1.2","cidr":"100.64.1.0/24"}'
  P2='{"node_id":"n2","public_key":"'$K2'","ip":"100.64.1.3","endpoint":"198.51.100.3:51820"}'
  P2_MOVED='{"node_id":"n2","public_key":"'$K2'","ip":"100.64.1.3","endpoint":"198.51.100.9:51820"}'
  P4='{"node_id":"n4","public_key":"'$K4'","ip":"100.64.1.5"}'
}
# peers ENTRIES: a peer-list reply holding the comma-separated ENTRIES.
peers() { printf '{"success":true,"peers":[%s]}' "$1"; }

# Fresh state between cases of one script.
reset_case() {
  rm -rf /etc/vexo
  : >"$SB/calls.log"
  : >"$SB/rules"
  : >"$SB/requests.log"
  rm -f "$SB/out/"*
}

# expect_request METHOD PATH BODY: the scripted coordinator received exactly
# this body on this route (anywhere in its log).
expect_request() {
  local want="\"body\":$(json_str "$3")"
  grep -F "\"method\":\"$1\"" "$SB/requests.log" | grep -F "\"path\":\"$2\"" | grep -qF -- "$want" || {
    cat "$SB/requests.log"
    fail "no $1 $2 with body $3"
  }
}

# The lines of a normal start after the banner, for node $MACHINE_ID.
# startup_lines IP IFACE PEERCOUNT [JOIN_EXTRA_LINES]
startup_tail() {
  cat <<OUT
✅ 客户端启动完成
   节点 ID: $MACHINE_ID
   分配 IP: $1
   接口: $2
   按 Ctrl+C 退出
OUT
}
cleanup_lines() {
  printf '\n正在清理...\n🧹 清理 WireGuard 接口...\n已退出\n'
}
