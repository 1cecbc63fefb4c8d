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
#   periods: the real checks (5 s) and silence (15 s), 10 s of hold, which
#   never doubles (a path counts as stable after 1 s); the hub keeps every
#   node alive every 4 s, or with OV_HUB_KEEPALIVE=0 (test_cut_inuse_quiet_hub)
#   sends nothing unasked, and the nodes prove their own uplinks instead
#
#   1. cut both ways, 2. n1 → n2 cut, 3. n2 → n1 cut: both on the hub within
#      7 s (6 s and a sample); healed once both have probed the cut path for
#      5 s, both direct again within 11 s and within 2.5 s of each other (10 s
#      and 2 s, and a sample): while the relayed pings flow, each end reads its
#      probe every second, and both see the same handshake. Over a path cut
#      one way, the end whose sending is cut still hears the other's data, and
#      learns of the cut from the other's echoes; and its probe, answering the
#      other's initiations in vain, puts the two ends' handshakes in step, so
#      that once the path heals they collide until one end adds its probe
#      anew: 5 s for the collision to come, a reading to see it and one to see
#      the handshake that follows.
#   4. n1's whole uplink cut under its traffic for longer than the silence
#      limit and a check: n1 switches nothing and prints nothing; once it is
#      back, the pair agrees again and both return to direct.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/agreement.sh"
enter_sandbox "$@"
ov_need_nft "echo count"
ag_pair_up 5000 15000 10000 5000 VEXO_TEST_PATH_STABLE_MS=1000
hub nft -f - <<'NFT'
table inet vexo_echoes {
  chain forward {
    type filter hook forward priority -10; policy accept;
    udp dport 51820 ip length 1196 counter
  }
}
NFT
echoes() { hub nft list chain inet vexo_echoes forward | sed -n 's/.* packets \([0-9]*\) .*/\1/p'; }
ov_prefix n1
"${OV_PREFIX[@]}" ping -n -q -i 0.2 "$(ov_config_value n2 assigned_ip)" >/dev/null 2>&1 </dev/null &
AG_PIDS+=($!)
sleep 4  # both in use
before=$(echoes)
sleep 10
after=$(echoes)
ag_check "$([[ $before == "$after" ]] && echo 1)" "echoes sent on the open path in use both ways: $before, then $after"

cut_and_heal() {  # KIND: cut as KIND says; healed once both have probed the cut path for 5 s
  case $1 in
    cut2) ov_cut_both n1 n2 ;;
    cut_ab) ov_cut n1 n2 ;;
    cut_ba) ov_cut n2 n1 ;;
  esac
  ag_event "$1" 7
  ag_wait_both relay 12 || true
  ag_wait_probing 30 || true
  sleep 5
  ov_heal n1 n2
  ag_event heal 11 2.5
  ag_wait_both direct 20 || true
  # Back direct, the pair is in use again once a check has seen its data.
  sleep 6
}
cut_and_heal cut2
cut_and_heal cut_ab
cut_and_heal cut_ba
ag_uplink_cut "$AG_SILENCE_CHECK"
ag_wait_both direct "${AG_BACK_UPLINK%.*}" || true
ag_sleep_until "$AG_LAST_EVENT" 3
echo "echoes of the watch's own seen at the hub in all: $(echoes)"
ag_stop
ag_report
ag_finish n1 n2
