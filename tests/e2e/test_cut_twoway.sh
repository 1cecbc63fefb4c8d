#!/usr/bin/env bash
# Direct or relay through cuts of the path both ways, with real wireguard-go:
# both ends must agree on the mode within one silence limit and one check of
# every event and meet the targets after each; how often pings got through
# both ways is reported.
#
#   hub: vexo-coordinator, hub0, routes the sites; cuts are nftables drops there
#    ├─ n1 192.0.2.2     test build → 100.64.1.2
#    └─ n2 198.51.100.2  test build → 100.64.1.3
#   periods: checks every 1 s, 15 s of silence (the real one: a node tells its
#   own uplink failing from a cut path by the hub's keep-alives, every 4 s, so
#   the silence limit must be well above a keep-alive period and a check on
#   both sides), 10 s of hold, 5 s for a fresh direct try, refresh 2 s
#
#   1. cut both ways, healed after the hold: both relay, then both direct
#   2. cut both ways, healed within the hold: both relay, then direct
#   3. n1's whole uplink cut (hub and n2 at once) for longer than the silence
#      limit: n1 switches nothing and prints nothing while it lasts; once it
#      is back, the pair agrees again and returns to direct
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/agreement.sh"
enter_sandbox "$@"
ag_pair_up 1000 15000 10000 5000

# 1.
ov_cut_both n1 n2
ag_event cut2
ag_wait_both relay "$((${AG_FULL%.*} + 10))" || true
ag_sleep_until "$EPOCHREALTIME" "$(awk -v h="$AG_HOLD" 'BEGIN {print h + 2}')"
ov_heal n1 n2
ag_event heal
ag_wait_both direct "$((AG_BACK + 10))" || true

# 2.
ov_cut_both n1 n2
ag_event cut2
ag_wait_both relay "$((${AG_FULL%.*} + 10))" || true
ov_heal n1 n2
ag_event heal_early
ag_wait_both direct "$((${AG_BACK_EARLY%.*} + 10))" || true

# 3.
ag_uplink_cut "$(awk -v s="$AG_SILENCE_CHECK" 'BEGIN {print s * 1.5}')"
ag_wait_both direct "$((${AG_BACK_UPLINK%.*} + 5))" || true
ag_sleep_until "$AG_LAST_EVENT" 3

ag_stop
ag_report
ag_finish n1 n2
echo PASS
