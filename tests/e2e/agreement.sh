# Watching one pair of overlay nodes through cuts and heals: what mode each
# end has the other in, whether pings get through both ways, and what that adds
# up to. Source after overlay.sh, once the overlay is up.
#
#   ag_pair_up CHECK_MS SILENCE_MS HOLD_MS FIRST_MS [ENV=VAL...]
#                       the overlay with n1 and n2, both clients started with
#                       these timings (and ENV), `wg` wrapped (ag_wrap_wg),
#                       recording begun (ag_start n1 n2), and both direct on
#                       the open path: the start of every cut test
#   ag_timing CHECK_MS SILENCE_MS HOLD_MS FIRST_MS
#                       the clients' path timings; every bound below follows
#                       from them (AG_ENV: the test build's knobs for them)
#   ag_start A B        start recording: each end's mode for the other every
#                       ~0.5 s (in A's and B's namespaces), and one ping each
#                       way every second (with AG_PINGS=0, none: a ping a
#                       second puts a pair in use, and the watch decides faster
#                       for it than for an idle one)
#   ag_event KIND [BOUND [APART]]
#                       note that KIND happens now (see ag_event), with what
#                       must follow it, by when, and how far apart the ends
#                       may reach it
#   ag_wait_both MODE SECONDS
#                       until both ends have the other in MODE (direct|relay),
#                       at most SECONDS after the last event; status 1 if not
#   ag_wait_probing SECONDS
#                       until both ends probe the direct path again (each has
#                       the other on the interface without allowed IPs), at
#                       most SECONDS after the last event; status 1 if not
#   ag_uplink_cut SECONDS
#                       A's whole uplink cut for SECONDS (events uplink_down
#                       and uplink_up): A must print nothing and change no peer
#                       meanwhile, else a miss is noted
#   ag_stop             stop recording
#   ag_report           the events with their targets and what was measured,
#                       every disagreement, availability; every target missed
#                       is noted for ag_verdict
#   ag_check_avail      notes a miss unless availability was 95% at least
#   ag_verdict          fails, listing them, if any target was missed
#   ag_finish NODE...   stops the clients (each must end cleanly), then ag_verdict
#
# A mode is read from `wg show wg0 allowed-ips` (the dump's allowed-ips column,
# without the private key): direct when the peer's row is there with exactly
# its address/32, relay otherwise (no row, or a row without allowed IPs while
# it probes for a handshake). While the two ends
# differ, the pair cannot talk at all: WireGuard drops each packet at the end
# that expects it from another peer.
#
# Times are the sandbox's wall clock ($EPOCHREALTIME), which nothing in a test
# steps; reports give seconds since ag_start.

AG_FAILS=()
AG_PIDS=()

# ag_timing CHECK_MS SILENCE_MS HOLD_MS FIRST_MS: the bounds, scaled from the
# targets at the real timings (checks every 5 s, 15 s of silence, 45 s of hold,
# 5 s for a fresh direct try). Each measured time may be up to one sample late
# at each end, so the bounds on them carry 1 s for that.
ag_timing() {
  AG_ENV=(VEXO_TEST_PATH_CHECK_MS=$1 VEXO_TEST_PATH_SILENCE_MS=$2 VEXO_TEST_PATH_HOLD_MS=$3
          VEXO_TEST_PATH_FIRST_MS=$4)
  local c=$(($1)) s=$(($2)) h=$(($3)) f=$(($4))
  AG_HOLD=$(ag_secs "$h")
  AG_SILENCE_CHECK=$(ag_secs $((s + c)))       # real: 20
  AG_FULL=$(ag_secs $((s + c + 1000)))         # a two-way cut: both on relay
  AG_ONEWAY=$(ag_secs $((2 * (s + c) + 1000))) # a one-way cut: real 40
  AG_NEVER=$(ag_secs $((f + c + 1000)))        # a path that never worked, from install: real 10
  AG_BACK=30                                   # direct again after a heal after the hold
  AG_BACK_EARLY=$(ag_secs $((h + 30000)))      # ... after a heal within the hold
  # ... after this node's uplink came back: the far end has meanwhile left the
  # direct path, with a hold that a relapse shortly before may have doubled
  # twice.
  AG_BACK_UPLINK=$(ag_secs $((s + c + 4 * h + 30000)))
  AG_DISAGREE=$(ag_secs $((s + c + 1000)))     # in different modes after one event, at most
  # ... after this node's uplink came back: the far end, which could not tell
  # the outage from a cut path, is on relay; this end follows within a silence
  # limit and a check, and both return later, a check apart.
  AG_DISAGREE_UPLINK=$(ag_secs $((s + 2 * c + 2000)))
  AG_SKIP_ONEWAY=$(ag_secs $((2 * (s + c) + 5000)))  # not counted for availability: real 45
  AG_SKIP_OTHER=$(ag_secs $((s + c + 5000)))         # real 25
}
ag_secs() { awk -v ms="$1" 'BEGIN {printf "%g", ms / 1000}'; }

# ag_pair_up CHECK_MS SILENCE_MS HOLD_MS FIRST_MS [ENV=VAL...]: see above; a
# refresh every 2 s, so that n1 learns of n2 at once.
ag_pair_up() {
  local node
  overlay_up userspace 2
  ag_timing "$1" "$2" "$3" "$4"
  shift 4
  ag_wrap_wg n1 n2
  for node in n1 n2; do
    ov_start_client "$node" "$CLIENT_TESTING" "${AG_WRAPPED[@]}" "${AG_ENV[@]}" VEXO_TEST_REFRESH_MS=2000 "$@"
  done
  ag_start n1 n2
  ag_event open
  ag_wait_both direct 20 || { ag_stop; ag_report; fail "n1 and n2 never both direct on an open path"; }
}

# ag_start A B: records in $OV_DIR/ag/ (one pair at a time: a new start
# forgets the last pair's record).
ag_start() {
  AG_A=$1 AG_B=$2
  AG_DIR=$OV_DIR/ag
  rm -rf "$AG_DIR"
  mkdir -p "$AG_DIR"
  : >"$AG_DIR/events"
  AG_T0=$EPOCHREALTIME
  ag_sampler "$AG_A" "$AG_B"
  ag_sampler "$AG_B" "$AG_A"
  if [[ ${AG_PINGS:-1} == 0 ]]; then
    : >"$AG_DIR/$AG_A-ping"
    : >"$AG_DIR/$AG_B-ping"
  else
    ag_pinger "$AG_A" "$AG_B"
    ag_pinger "$AG_B" "$AG_A"
  fi
}

# ag_sampler NODE PEER: NODE's mode for PEER, "TIME d|r|?" per line into
# $AG_DIR/NODE-mode ("?" when the interface could not be read). Runs in NODE's
# namespaces, so each sample costs one `wg` and one `sleep`.
ag_sampler() {
  local OV_PREFIX key ip
  key=$(ov_config_value "$2" wg_public_key)
  ip=$(ov_config_value "$2" assigned_ip)
  [[ -n $key && -n $ip ]] || fail "ag_sampler: $2 has no key or address yet"
  rm -f "$OV_DIR/$1/run/ag-$2-mode"
  ov_prefix "$1"
  # shellcheck disable=SC2016
  "${OV_PREFIX[@]}" bash -c '
    key=$1 want=$2/32 out=$3
    while :; do
      t=$EPOCHREALTIME m="?"
      if rows=$(wg show wg0 allowed-ips 2>/dev/null); then
        m=r
        while IFS=$'"'\t'"' read -r k ips; do
          [[ $k == "$key" && $ips == "$want" ]] && m=d
        done <<<"$rows"
      fi
      echo "$t $m" >>"$out"
      sleep 0.5
    done' ag-sampler "$key" "$ip" "/run/ag-$2-mode" >/dev/null 2>&1 </dev/null &
  AG_PIDS+=($!)
  ln -s "$OV_DIR/$1/run/ag-$2-mode" "$AG_DIR/$1-mode"
}

# ag_pinger NODE PEER: one echo to PEER's overlay address at the start of every
# second (so both directions share each second), "TIME 1|0" per line into
# $AG_DIR/NODE-ping; 1 when answered within a second.
ag_pinger() {
  local OV_PREFIX ip
  ip=$(ov_config_value "$2" assigned_ip)
  rm -f "$OV_DIR/$1/run/ag-$2-ping"
  ov_prefix "$1"
  # shellcheck disable=SC2016
  "${OV_PREFIX[@]}" bash -c '
    ip=$1 out=$2
    while :; do
      now=${EPOCHREALTIME/./}
      next=$(( (now / 1000000 + 1) * 1000000 + 100000 ))
      sleep "$(printf "%d.%06d" $(( (next - now) / 1000000 )) $(( (next - now) % 1000000 )))"
      t=$EPOCHREALTIME ok=0
      ping -n -q -c 1 -W 1 "$ip" >/dev/null 2>&1 && ok=1
      echo "$t $ok" >>"$out"
    done' ag-pinger "$ip" "/run/ag-$2-ping" >/dev/null 2>&1 </dev/null &
  AG_PIDS+=($!)
  ln -s "$OV_DIR/$1/run/ag-$2-ping" "$AG_DIR/$1-ping"
}

# [AG_AT=TIME] ag_event KIND [BOUND [APART]]: KIND is one of the following, at
# TIME (default: now; for what happened before recording began); BOUND, when
# given, replaces the time its target allows (for an event whose effect comes
# later, like an install that reaches the other end only at its next refresh);
# APART, when given, is how many seconds apart the two ends may first reach
# the mode it wants
#   install      the pair's entries were just installed on a path that never
#                worked: both on relay within AG_NEVER
#   cut2         the path cut both ways: both on relay within AG_FULL
#   cut_ab       cut from A to B only; cut_ba from B to A only: both on relay
#                within AG_ONEWAY
#   heal         the path works again, after the hold: both direct within AG_BACK
#   heal_early   the same within the hold: both direct within AG_BACK_EARLY
#   uplink_down  A's whole uplink cut: A switches nothing (the caller checks),
#                and until uplink_up the ends' modes are not judged
#   uplink_up    A's uplink back: both direct within AG_BACK_UPLINK
#   open         nothing changed (the start): no target but agreement
#   change, change_oneway
#                a path change with no target but agreement (in a flapping
#                schedule, where the next change may come before any target);
#                change_oneway when it begins a one-way cut
# After every event the ends differ for at most AG_DISAGREE in all, until the
# next one (AG_DISAGREE_UPLINK after uplink_up); pings are not counted for availability in its first
# AG_SKIP_ONEWAY (one-way cuts) or AG_SKIP_OTHER seconds.
ag_event() {
  local mode=- bound=- skip=$AG_SKIP_OTHER
  case $1 in
    install) mode=relay bound=$AG_NEVER ;;
    cut2) mode=relay bound=$AG_FULL ;;
    cut_ab | cut_ba) mode=relay bound=$AG_ONEWAY skip=$AG_SKIP_ONEWAY ;;
    heal) mode=direct bound=$AG_BACK ;;
    heal_early) mode=direct bound=$AG_BACK_EARLY ;;
    uplink_down) skip=down ;;
    uplink_up) mode=direct bound=$AG_BACK_UPLINK ;;
    open | change) ;;
    change_oneway) skip=$AG_SKIP_ONEWAY ;;
    *) fail "ag_event: unknown event '$1'" ;;
  esac
  [[ -z ${2:-} ]] || bound=$2
  AG_LAST_EVENT=${AG_AT:-$EPOCHREALTIME}
  echo "$AG_LAST_EVENT $1 $mode $bound $skip ${3:--}" >>"$AG_DIR/events"
}

# ag_mode NODE: NODE's last sampled mode (d, r, ? or "" before the first).
ag_mode() { tail -n 1 "$AG_DIR/$1-mode" 2>/dev/null | cut -d' ' -f2; }

# ag_wait_both MODE SECONDS: polls the samples; status 0 once both ends are in
# MODE, 1 when SECONDS have passed since the last event first.
ag_wait_both() {
  local want=${1:0:1}
  while :; do
    [[ $(ag_mode "$AG_A") == "$want" && $(ag_mode "$AG_B") == "$want" ]] && return 0
    ag_past "$AG_LAST_EVENT" "$2" && return 1
    sleep 0.25
  done
}
ag_wait_probing() {
  local a b
  a=$(ov_config_value "$AG_B" wg_public_key) b=$(ov_config_value "$AG_A" wg_public_key)
  until ag_probing "$AG_A" "$a" && ag_probing "$AG_B" "$b"; do
    ag_past "$AG_LAST_EVENT" "$1" && return 1
    sleep 0.25
  done
}
# ag_probing NODE KEY: NODE has KEY on its interface without allowed IPs.
ag_probing() { ov_exec "$1" wg show wg0 allowed-ips 2>/dev/null | grep -qxF "$2"$'\t(none)'; }
# ag_past SINCE SECONDS: true once SECONDS have passed since SINCE.
ag_past() { awk -v a="$1" -v b="$EPOCHREALTIME" -v s="$2" 'BEGIN {exit !(b - a >= s)}'; }
# ag_sleep_until SINCE SECONDS: sleeps until SECONDS after SINCE.
ag_sleep_until() {
  local left
  left=$(awk -v a="$1" -v b="$EPOCHREALTIME" -v s="$2" 'BEGIN {d = a + s - b; printf "%.3f", (d > 0 ? d : 0)}')
  sleep "$left"
}

ag_uplink_cut() {
  local lines changes printed
  lines=$(wc -l <"$(ov_out "$AG_A")")
  changes=$(ag_changes "$AG_A")
  ov_uplink_down "$AG_A"
  ag_event uplink_down
  ag_sleep_until "$AG_LAST_EVENT" "$1"
  printed=$(tail -n +$((lines + 1)) "$(ov_out "$AG_A")")
  ag_check "$([[ -z $printed ]] && echo 1)" "$AG_A printed with its uplink down: '$printed'"
  ag_check "$([[ $(ag_changes "$AG_A") -eq $changes ]] && echo 1)" \
    "$AG_A changed its peers with its uplink down: $(ag_wg_calls "$AG_A" | grep '^set ' | tail -n +$((changes + 1)) | tr '\n' ';')"
  ov_uplink_up "$AG_A"
  ag_event uplink_up
}

ag_stop() {
  local pid node i last asked=$EPOCHREALTIME
  # The record must reach the stop: on a busy machine a sampler may be
  # seconds behind, and its last sample would then show a state already left.
  for node in "$AG_A" "$AG_B"; do
    for ((i = 0; i < 100; i++)); do
      last=$(tail -n 1 "$AG_DIR/$node-mode" 2>/dev/null | cut -d' ' -f1)
      [[ -n $last ]] && awk -v a="$last" -v b="$asked" 'BEGIN {exit !(a >= b)}' && break
      sleep 0.1
    done
  done
  AG_END=$EPOCHREALTIME
  for pid in "${AG_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${AG_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  AG_PIDS=()
}

# ag_wrap_wg NODE...: each NODE's client is to run `wg` through a wrapper that
# notes its arguments in the node's own /run; start the clients with
# "${AG_WRAPPED[@]}" in their environment, and read with ag_wg_calls NODE.
ag_wrap_wg() {
  local node wg
  wg=$(command -v wg)
  for node in "$@"; do
    mkdir -p "$OV_DIR/$node/run/bin"
    rm -f "$OV_DIR/$node/run/bin/wg"
    printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>/run/wg-calls.log\nexec %s "$@"\n' "$wg" >"$OV_DIR/$node/run/bin/wg"
    chmod +x "$OV_DIR/$node/run/bin/wg"
  done
  AG_WRAPPED=(PATH=/run/bin:/usr/sbin:/usr/bin:/sbin:/bin)
}
ag_wg_calls() { cat "$OV_DIR/$1/run/wg-calls.log" 2>/dev/null || true; }
# ag_changes NODE: how many commands NODE's client has run that change the
# interface's peers (`wg set`) so far.
ag_changes() { ag_wg_calls "$1" | grep -c '^set ' || true; }

# ag_check OK MESSAGE: notes MESSAGE as a missed target unless OK is 1.
ag_check() { [[ $1 == 1 ]] || AG_FAILS+=("$2"); }
# ag_le A B: 1 when the number A is at most B, else 0.
ag_le() { awk -v a="$1" -v b="$2" 'BEGIN {print (a <= b) ? 1 : 0}'; }

# ag_analyse: the analysis as agreement.awk gives it, one record a line.
ag_analyse() {
  {
    awk '{print $1, "E", $2, $3, $4, $5, ($6 == "" ? "-" : $6)}' "$AG_DIR/events"
    awk '{print $1, "A", $2}' "$AG_DIR/$AG_A-mode"
    awk '{print $1, "B", $2}' "$AG_DIR/$AG_B-mode"
    awk '{print $1, "PA", $2}' "$AG_DIR/$AG_A-ping"
    awk '{print $1, "PB", $2}' "$AG_DIR/$AG_B-ping"
  } | sort -s -g -k1,1 | awk -v t0="$AG_T0" -v tend="$AG_END" -f "$E2E_DIR/agreement.awk"
}

# ag_report: prints the analysis (times in seconds since ag_start) and notes
# every missed target. Sets AG_AVAIL (per cent of the counted seconds in which
# both pings were answered), AG_COUNTED (those seconds) and AG_MAX_DISAGREE.
ag_report() {
  local out line took dis dbound what apart
  out=$(ag_analyse)
  echo "--- $AG_A ↔ $AG_B (seconds since the start; A = $AG_A, B = $AG_B)"
  while read -r line; do
    set -- $line
    case $1 in
      event) # event AT KIND MODE BOUND TOOK DIFFERED TOOK_A TOOK_B APART
        took=$6 dis=$7
        case $took in
          -) what="" ;;
          never) what="both $4: not before the next event (bound $5 s)"
                 ag_check 0 "$3 at $2 s: both ends never $4 (bound $5 s)" ;;
          *) what=$(printf 'both %s after %.1f s (%s %s, %s %s; bound %s s)' "$4" "$took" "$AG_A" "$8" "$AG_B" "$9" "$5")
             ag_check "$(ag_le "$took" "$5")" "$3 at $2 s: both $4 after $took s, bound $5 s"
             if [[ ${10:--} != - ]]; then
               apart=$(awk -v a="$8" -v b="$9" 'BEGIN {d = a - b; printf "%.1f", d < 0 ? -d : d}')
               what+=$(printf '; %.1f s apart (bound %s s)' "$apart" "${10}")
               ag_check "$(ag_le "$apart" "${10}")" "$3 at $2 s: the ends $4 $apart s apart, bound ${10} s"
             fi ;;
        esac
        if [[ $dis != - ]]; then
          dbound=$AG_DISAGREE
          [[ $3 != uplink_up ]] || dbound=$AG_DISAGREE_UPLINK
          what+="${what:+; }differed $dis s in all (bound $dbound s)"
          ag_check "$(ag_le "$dis" "$dbound")" "$3 at $2 s: the ends differed for $dis s in all after it, bound $dbound s"
        fi
        printf '  %7.1f  %-11s %s\n' "$2" "$3" "$what" ;;
      interval) # interval FROM TO A B
        printf '           differ %.1f–%.1f (%.1f s): %s %s, %s %s\n' "$2" "$3" "$(awk -v a="$2" -v b="$3" 'BEGIN {print b - a}')" \
          "$AG_A" "$4" "$AG_B" "$5" ;;
      persist) # persist FROM
        printf '           still differ at the end\n'
        ag_check 0 "the ends still differed at the end, since $2 s" ;;
      maxdisagree) AG_MAX_DISAGREE=$2 ;;
      avail) # avail PERCENT COUNTED SKIPPED ONLY_AB ONLY_BA
        AG_AVAIL=$2 AG_COUNTED=$3
        printf '  availability %s%% of %s counted seconds (%s not counted); answered one way only: %s→%s %s s, %s→%s %s s\n' \
          "$2" "$3" "$4" "$AG_A" "$AG_B" "$5" "$AG_B" "$AG_A" "$6" ;;
    esac
  done <<<"$out"
  return 0
}

# ag_finish NODE...: every NODE's client still runs and ends cleanly on
# SIGTERM, without a word on stderr; then the verdict.
ag_finish() {
  local node
  for node in "$@"; do [[ -n ${OV_PID[$node]:-} ]] || fail "$node's client is not running"; done
  for node in "$@"; do
    kill -0 "${OV_PID[$node]}" 2>/dev/null || fail "$node's client ended"
    ov_stop_client "$node" TERM
    [[ $RC -eq 0 ]] || fail "$node exited with status $RC"
    [[ ! -s $OV_DIR/$node.err ]] || fail "$node wrote to stderr: '$(cat "$OV_DIR/$node.err")'"
  done
  ag_verdict
}

# ag_check_avail [WHAT]: after ag_report, notes a miss unless both pings were
# answered in at least 95% of the counted seconds. Meant for a steady path or
# a long flapping one: in a short record of a few changes, one return to
# direct (the ends go within one check of each other) after the uncounted
# seconds weighs too much.
ag_check_avail() {
  ag_check "$(ag_le 95 "$AG_AVAIL")" \
    "${1:-$AG_A ↔ $AG_B}: pings answered both ways in $AG_AVAIL% of $AG_COUNTED counted seconds, want 95% at least"
}

# ag_verdict: fails with every missed target, or says none was.
ag_verdict() {
  if ((${#AG_FAILS[@]})); then
    printf 'missed: %s\n' "${AG_FAILS[@]}" >&2
    fail "${#AG_FAILS[@]} target(s) missed"
  fi
  echo "every target met"
}
