#!/usr/bin/env bash
# The path watch's reading of a userspace interface on its control socket,
# against real wireguard-go: the same rows as `wg show IFACE dump` (key,
# endpoint, allowed IPs, latest handshake, rx, tx), for peers with and without
# endpoints, IPv4 and IPv6 ones, handshakes and counters, and a reply long
# enough to come in many reads. Two interfaces in the sandbox, on loopback:
#
#   wg0 :40001 ── 127.0.0.1 ──▶ wg1 :40002   (handshake, counters)
#   wg0 ── [::1]:40003 (no one)              (IPv6 endpoint, initiations only)
#   wg0: a peer without endpoint but with a preshared key and a /24,
#        and 300 more peers with endpoints in 192.0.2.0/24
source "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
umask 077
command -v wireguard-go >/dev/null || skip "wireguard-go is not installed"
command -v wg >/dev/null || skip "wg (wireguard-tools) is not installed"
ROWS=$VEXO_BUILD_DIR/tests/vexo-wgstate-rows
[[ -x $ROWS ]] || fail "$ROWS is not built"

for i in 0 1; do
  wireguard-go "wg$i" >/dev/null 2>&1 || fail "wireguard-go wg$i did not start"
  wg genkey >"$SB/k$i"
done
for i in 0 1; do
  for ((t = 0; t < 50; t++)); do [[ -S /var/run/wireguard/wg$i.sock ]] && break; sleep 0.1; done
  [[ -S /var/run/wireguard/wg$i.sock ]] || fail "wg$i has no control socket"
done
p0=$(wg pubkey <"$SB/k0")
p1=$(wg pubkey <"$SB/k1")
wg genkey >"$SB/psk"
wg set wg0 private-key "$SB/k0" listen-port 40001 \
  peer "$p1" allowed-ips 100.64.0.2/32,fd00::2/128 endpoint 127.0.0.1:40002 persistent-keepalive 1 \
  peer "$(wg genkey | wg pubkey)" endpoint '[::1]:40003' persistent-keepalive 1 \
  peer "$(wg genkey | wg pubkey)" preshared-key "$SB/psk" allowed-ips 100.64.7.0/24
wg set wg1 private-key "$SB/k1" listen-port 40002 peer "$p0" allowed-ips 100.64.0.1/32
# Any 32 bytes make a public key: 42 random base64 digits, a last one whose
# two low bits are zero, and the padding (600 runs of wg would be slow).
raw=$(head -c 9600 /dev/urandom | base64 -w 0)
args=()
for ((n = 1; n <= 300; n++)); do
  args+=(peer "${raw:n * 42 - 42:42}A=" endpoint "192.0.2.$((n % 250 + 1)):$((20000 + n))" \
         allowed-ips "100.64.$((10 + n / 250)).$((n % 250 + 1))/32")
done
wg set wg0 "${args[@]}"
ip link set wg0 up
ip link set wg1 up

# Until wg0 and wg1 have shaken hands; then no more keep-alives, so that the
# counters hold still between two readings.
for ((t = 0; t < 100; t++)); do
  [[ $(wg show wg0 latest-handshakes | awk -v k="$p1" '$1 == k {print $2}') != 0 ]] && break
  sleep 0.1
done
[[ $(wg show wg0 latest-handshakes | awk -v k="$p1" '$1 == k {print $2}') != 0 ]] || fail "wg0 and wg1 never shook hands"
wg set wg0 peer "$p1" persistent-keepalive 0

dump() { wg show "$1" dump | tail -n +2 | cut -f1,3-7 | LC_ALL=C sort; }
# same IFACE: the reader's rows equal the dump's, read between two dumps that
# agree (a packet between them moves a counter: then once more).
same() {
  local a b c try
  for ((try = 0; try < 20; try++)); do
    a=$(dump "$1")
    b=$("$ROWS" "$1" | LC_ALL=C sort) || fail "the reader failed on $1"
    c=$(dump "$1")
    if [[ $a == "$c" ]]; then
      [[ $b == "$a" ]] || fail "$1: the reader's rows differ from the dump: $(diff <(printf '%s\n' "$a") <(printf '%s\n' "$b") | head -20)"
      printf '%s\n' "$b"
      return 0
    fi
    sleep 0.3
  done
  fail "$1: the dump never held still"
}
rows0=$(same wg0)
rows1=$(same wg1)

# What the comparison covered: not just quiet peers.
[[ $(wc -l <<<"$rows0") -eq 303 ]] || fail "wg0: $(wc -l <<<"$rows0") rows, want 303"
grep -q $'^'"$p1"$'\t127.0.0.1:40002\t100.64.0.2/32,fd00::2/128\t[1-9][0-9]*\t[1-9][0-9]*\t[1-9][0-9]*$' <<<"$rows0" ||
  fail "wg0's row of wg1 shows no handshake, counters and both allowed IPs: $(grep "$p1" <<<"$rows0")"
grep -q $'\t\\[::1\\]:40003\t(none)\t0\t0\t[1-9]' <<<"$rows0" || fail "no IPv6 endpoint row with initiations sent"
grep -q $'\t(none)\t100.64.7.0/24\t0\t0\t0$' <<<"$rows0" || fail "no row without endpoint"
# wg1 learnt wg0's endpoint from its handshake.
grep -q $'^'"$p0"$'\t127.0.0.1:40001\t100.64.0.1/32\t[1-9]' <<<"$rows1" || fail "wg1's row of wg0: $rows1"

# The private key went nowhere: not in what was printed.
key0=$(cat "$SB/k0")
! grep -qF "$key0" <<<"$rows0" || fail "the private key was printed"

# An interface with no control socket is read through `wg`, as a kernel one.
mv /var/run/wireguard/wg1.sock /var/run/wireguard/wg1.hidden
mkdir -p "$SB/wrap"
cat >"$SB/wrap/wg" <<WRAP
#!/bin/sh
echo "\$*" >>"$SB/wg-calls"
exec $(command -v wg) "\$@"
WRAP
chmod +x "$SB/wrap/wg"
PATH=$SB/wrap:$PATH "$ROWS" wg1 >/dev/null 2>"$SB/err" && fail "wg1 was read without its socket: wg cannot reach it either"
[[ $(cat "$SB/wg-calls") == "show wg1 dump" ]] || fail "without a socket the reader did not ask wg: '$(cat "$SB/wg-calls" 2>/dev/null)'"
mv /var/run/wireguard/wg1.hidden /var/run/wireguard/wg1.sock
: >"$SB/wg-calls"
PATH=$SB/wrap:$PATH "$ROWS" wg1 >/dev/null || fail "wg1 not read with its socket back"
[[ ! -s $SB/wg-calls ]] || fail "with a socket the reader ran wg: $(cat "$SB/wg-calls")"

for i in 0 1; do ip link del "wg$i"; done
echo "PASS: control-socket rows equal wg show dump (303 and 1 peers)"
