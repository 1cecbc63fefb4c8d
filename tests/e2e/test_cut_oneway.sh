#!/usr/bin/env bash
# Direct or relay through one-way cuts, with real wireguard-go. A path that
# carries packets only one way is the hard case: the end that still hears the
# other (its handshake initiations keep arriving) must still end up on relay
# with it, and the two ends may differ for at most one silence limit and one
# check after each change, since a pair whose ends differ cannot talk at all.
#
#   hub: vexo-coordinator, hub0, routes the sites; cuts are nftables drops there
#    ├─ n1 192.0.2.2     test build → 100.64.1.2
#    └─ n2 198.51.100.2  test build → 100.64.1.3
#   periods: checks every 1 s, 12 s of silence, 10 s of hold, 5 s for a fresh
#   direct try, refresh 2 s
#
#   1. n1 → n2 dropped: both on relay; healed after the hold: both direct
#   2. n2 → n1 dropped: both on relay; healed at once, within the hold: direct
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/overlay.sh"
source "$(dirname "$0")/agreement.sh"
enter_sandbox "$@"
ag_pair_up 1000 12000 10000 5000

# 1.
ov_cut n1 n2
ag_event cut_ab
ag_wait_both relay "$((${AG_ONEWAY%.*} + 10))" || true
ag_sleep_until "$EPOCHREALTIME" "$(awk -v h="$AG_HOLD" 'BEGIN {print h + 2}')"
ov_heal n1 n2
ag_event heal
ag_wait_both direct "$((AG_BACK + 10))" || true

# 2.
ov_cut n2 n1
ag_event cut_ba
ag_wait_both relay "$((${AG_ONEWAY%.*} + 10))" || true
ov_heal n1 n2
ag_event heal_early
ag_wait_both direct "$((${AG_BACK_EARLY%.*} + 10))" || true
ag_sleep_until "$AG_LAST_EVENT" 3

ag_stop
ag_report
ag_finish n1 n2
echo PASS
