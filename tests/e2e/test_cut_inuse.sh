#!/usr/bin/env bash
# A pair in use fails over in seconds, with real wireguard-go: n1 pings n2
# every 200 ms (and each pings the other once a second). Each cut must bring
# both ends to the hub within its target, and a heal back to direct; while the
# traffic flows both ways on the open path, not one echo of the watch's own is
# sent (counted at the hub, which routes the direct path: the watch's echoes
# are the only 1196-byte packets there).
#
#   hub: vexo-coordinator, hub0, routes the sites; cuts are nftables drops there
#    ├─ n1 192.0.2.2     test build → 100.64.1.2
#    └─ n2 198.51.100.2  test build → 100.64.1.3
#   periods: the real checks (5 s) and silence (15 s), 10 s of hold
#
#   1. cut both ways: both on the hub within 7 s (6 s and a sample), then
#      direct again within 11 s of a heal after the hold (10 s, then
#      doubled at each relapse)
#   2. n1 → n2 cut, 3. n2 → n1 cut: the end whose sending is cut still hears
#      the other's requests, so it follows only when that one has left: 13 s
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/agreement.sh"
enter_sandbox "$@"
overlay_up userspace 2
ov_need_nft "echo count"
# n1 echoes from a ping socket, which a namespace admitting every group to it
# allows; n2 from a raw socket, as on a Debian host, whose range admits none.
ov_exec n1 sysctl -qw net.ipv4.ping_group_range="0 2147483647"
hub nft -f - <<'NFT'
table inet vexo_echoes {
  chain forward {
    type filter hook forward priority -10; policy accept;
    udp dport 51820 ip length 1196 counter
  }
}
NFT
echoes() { hub nft list chain inet vexo_echoes forward | sed -n 's/.* packets \([0-9]*\) .*/\1/p'; }

ag_timing 5000 15000 10000 5000
ag_wrap_wg n1 n2
for node in n1 n2; do
  ov_start_client "$node" "$CLIENT_TESTING" "${AG_WRAPPED[@]}" "${AG_ENV[@]}" VEXO_TEST_REFRESH_MS=2000
done
ag_start n1 n2
ov_prefix n1
"${OV_PREFIX[@]}" ping -n -q -i 0.2 "$(ov_config_value n2 assigned_ip)" >/dev/null 2>&1 </dev/null &
AG_PIDS+=($!)
ag_event open
ag_wait_both direct 20 || { ag_stop; ag_report; fail "n1 and n2 never both direct on an open path"; }
sleep 6
before=$(echoes)
sleep 15
after=$(echoes)
ag_check "$([[ $before == "$after" ]] && echo 1)" "echoes sent on the open path in use both ways: $before, then $after"

cut_and_heal() {  # KIND BOUND BACK: cut as KIND says, then heal after the hold
  case $1 in
    cut2) ov_cut_both n1 n2 ;;
    cut_ab) ov_cut n1 n2 ;;
    cut_ba) ov_cut n2 n1 ;;
  esac
  ag_event "$1" "$2"
  local at=$EPOCHREALTIME
  ag_wait_both relay "$(($2 + 5))" || true
  ag_sleep_until "$at" "$(awk -v h="$AG_HOLD" -v b="$2" 'BEGIN {print b + h + 2}')"
  ov_heal n1 n2
  ag_event heal "$3"
  ag_wait_both direct "$(($3 + 5))" || true
  sleep 3
}
# Each cut comes within 2 min of the last return, so the holds double (10,
# 20, 40 s): the last heal falls some 25 s before its hold ends.
cut_and_heal cut2 7 11
cut_and_heal cut_ab 13 11
cut_and_heal cut_ba 13 36
echo "echoes of the watch's own seen at the hub in all: $(echoes)"
ag_stop
ag_report
ag_finish n1 n2
