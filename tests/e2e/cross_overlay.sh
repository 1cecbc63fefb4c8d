#!/usr/bin/env bash
# The client built for another architecture (the arm64 tree of scripts/test,
# run by qemu-user) as one node of a real overlay among this machine's: it
# joins with the same transcript, installs its peers, reaches them and is
# reached both ways, goes through the hub when its direct path to a peer is
# cut and back when it heals, and takes its interface down on SIGTERM.
#
#   hub: vexo-coordinator :10000, hub0 100.64.1.1 (UDP 10005), routes the underlay
#    ├─ n1 192.0.2.2     the other architecture's test build, under qemu → 100.64.1.2
#    ├─ n2 198.51.100.2  this machine's test build                        → 100.64.1.3
#    └─ n3 203.0.113.2   this machine's vexo-client (shipped)             → 100.64.1.4
#
# VEXO_CROSS_BUILD_DIR is that tree (its client-headless/vexo-client-testing);
# VEXO_CROSS_EMULATOR the qemu-user program for it (default qemu-aarch64-static).
# Path timings as in test_cut_twoway.sh: checks every 1 s, 15 s of silence,
# 10 s of hold, 5 s for a fresh direct try.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/agreement.sh"
if ! in_sandbox; then
  [[ -n ${VEXO_CROSS_BUILD_DIR:-} ]] || skip "VEXO_CROSS_BUILD_DIR names no cross-built tree"
  [[ -x $VEXO_CROSS_BUILD_DIR/client-headless/vexo-client-testing ]] ||
    fail "no client at $VEXO_CROSS_BUILD_DIR/client-headless/vexo-client-testing"
  command -v "${VEXO_CROSS_EMULATOR:-qemu-aarch64-static}" >/dev/null ||
    fail "${VEXO_CROSS_EMULATOR:-qemu-aarch64-static} is missing (scripts/install-deps --cross)"
fi
enter_sandbox "$@"
overlay_up userspace 3
ag_timing 1000 15000 10000 5000
declare -A IP=([n1]=100.64.1.2 [n2]=100.64.1.3 [n3]=100.64.1.4)
key() { ov_config_value "$1" wg_public_key; }

# The emulated client, started like any other (the wrapper execs, so the
# process signalled is qemu, which hands the signal to the client). It lies
# in n1's own /run, which is all of /run there.
ag_wrap_wg n1 n2
foreign=$OV_DIR/n1/run/bin/foreign-client
printf '#!/bin/sh\nexec %s %s "$@"\n' "$(command -v "${VEXO_CROSS_EMULATOR:-qemu-aarch64-static}")" \
  "$VEXO_CROSS_BUILD_DIR/client-headless/vexo-client-testing" >"$foreign"
chmod +x "$foreign"
file_out=$(readelf -h "$VEXO_CROSS_BUILD_DIR/client-headless/vexo-client-testing" | grep Machine)
[[ $file_out != *X86-64* ]] || fail "the cross-built client is this machine's: $file_out"

ov_start_client n1 /run/bin/foreign-client "${AG_WRAPPED[@]}" "${AG_ENV[@]}" VEXO_TEST_REFRESH_MS=2000
ov_start_lines n1 "${IP[n1]}" 0 keys | diff -u - "$(ov_out n1)" || fail "n1's start-up transcript differs"
ov_start_client n2 "$CLIENT_TESTING" "${AG_WRAPPED[@]}" "${AG_ENV[@]}" VEXO_TEST_REFRESH_MS=2000
ov_start_client n3 "$CLIENT"
ov_ping n1 "$OV_HUB_IP" >/dev/null || fail "n1 cannot reach the hub"

# n1 picks up both at a refresh: each direct, with its /32 and endpoint.
want=$(printf '%s\n' "$SERVER_PUB ${OV_HUB_ADDR[n1]}:10005 0.0.0.0/0 5" \
  "$(key n2) ${OV_ADDR[n2]}:51820 ${IP[n2]}/32 5" "$(key n3) ${OV_ADDR[n3]}:51820 ${IP[n3]}/32 5" | sort)
for ((i = 0; i < 100; i++)); do [[ $(ov_peers n1 wg0) == "$want" ]] && break; sleep 0.2; done
[[ $(ov_peers n1 wg0) == "$want" ]] || fail "n1's peers are:
$(ov_peers n1 wg0)
expected:
$want"
for pair in "n1 n2" "n2 n1" "n1 n3" "n3 n1"; do
  set -- $pair
  ov_ping "$1" "${IP[$2]}" >/dev/null || fail "$1 gets no answer from $2"
done

# The direct path n1 ↔ n2 cut both ways, then healed after the hold.
ag_start n1 n2
ag_event open
ag_wait_both direct 20 || { ag_stop; ag_report; fail "n1 and n2 never both direct on an open path"; }
ov_cut_both n1 n2
ag_event cut2
ag_wait_both relay "$((${AG_FULL%.*} + 10))" || true
ov_ping n1 "${IP[n2]}" >/dev/null || fail "n1 gets no answer from n2 through the hub"
ov_ping n2 "${IP[n1]}" >/dev/null || fail "n2 gets no answer from n1 through the hub"
ag_sleep_until "$EPOCHREALTIME" "$(awk -v h="$AG_HOLD" 'BEGIN {print h + 2}')"
ov_heal n1 n2
ag_event heal
ag_wait_both direct "$((AG_BACK + 10))" || true
ag_sleep_until "$AG_LAST_EVENT" 3
ag_stop
ag_report

# n3 (never cut) stayed direct; then the emulated client ends cleanly.
[[ $(ov_peers n1 wg0 | grep -F "$(key n3)") == "$(key n3) ${OV_ADDR[n3]}:51820 ${IP[n3]}/32 5" ]] ||
  fail "n1 has n3 as '$(ov_peers n1 wg0 | grep -F "$(key n3)")'"
ov_stop_cleanly n1 wg0
[[ ! -s $OV_DIR/n1.err ]] || fail "n1 wrote to stderr: '$(cat "$OV_DIR/n1.err")'"
ag_finish n2 n3
echo PASS
