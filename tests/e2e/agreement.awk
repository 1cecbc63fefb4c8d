# The analysis behind ag_report (agreement.sh). Input: one record per line,
# sorted by time (seconds, wall clock):
#   T E KIND MODE BOUND SKIP APART
#                              an event; MODE (direct|relay|-) both ends must
#                              reach within BOUND s (and within APART s of
#                              each other, "-": not judged); pings in the next
#                              SKIP s are not counted ("down": until the next
#                              event)
#   T A M  /  T B M            end A's or B's mode for the other: d, r or ?
#   T PA OK / T PB OK          a ping from A to B or from B to A, OK 1 or 0
# Variables: t0 (the start), tend (the end), dbound (the disagreement bound,
# only for the record). Output lines, times relative to t0:
#   event AT KIND MODE BOUND TOOK|never|- DIFFERED|- TOOK_A TOOK_B APART
#                                   TOOK: until both ends were in MODE; DIFFERED:
#                                   the ends' time in different modes after it,
#                                   in all ("-": not judged); TOOK_A, TOOK_B:
#                                   until each end first was in MODE; APART as
#                                   the event had it
#   interval FROM TO MODE_A MODE_B  each time the ends differed (after the
#                                   line of the event in which it ended)
#   persist FROM                    they still differed at the end
#   maxdisagree SECONDS
#   avail PERCENT COUNTED SKIPPED ONLY_A ONLY_B
function rel(t) { return sprintf("%.1f", t - t0) }
function differ() { return judged && ma != "" && mb != "" && ma != "?" && mb != "?" && ma != mb }
function open_or_close(t) {
  if (differ() && dstart == "") { dstart = t; dpart = t; da = ma; db = mb }
  else if (!differ() && dstart != "") {
    evdis += t - dpart
    ibuf = ibuf "interval " rel(dstart) " " rel(t) " " da " " db "\n"
    if (t - dstart > maxd) maxd = t - dstart
    dstart = ""
  }
  if (ev && !reached && want != "" && ma == want && mb == want) { reached = 1; took = t - evt }
  if (ev && !reacha && want != "" && ma == want) { reacha = 1; tooka = t - evt }
  if (ev && !reachb && want != "" && mb == want) { reachb = 1; tookb = t - evt }
}
function each(r, tk) { return mode == "-" ? "-" : r ? sprintf("%.1f", tk) : "never" }
function close_event(t) {
  if (!ev) return
  if (dstart != "") { evdis += t - dpart; dpart = t }
  print "event", rel(evt), kind, mode, bound, each(reached, took), (evjudged ? sprintf("%.1f", evdis) : "-"),
    each(reacha, tooka), each(reachb, tookb), apart
  printf "%s", ibuf
  ibuf = ""
}
BEGIN { judged = 1; maxd = 0; dstart = ""; exuntil = 0; ibuf = "" }
{ t = $1 + 0; if (t > tend) next }
$2 == "E" {
  close_event(t)
  ev++; evt = t; kind = $3; mode = $4; bound = $5; apart = $7; evdis = 0; reached = reacha = reachb = 0; took = 0
  want = mode == "direct" ? "d" : mode == "relay" ? "r" : ""
  if ($6 == "down") { judged = 0; exuntil = 1e18 }
  else {
    judged = 1
    if (kind == "uplink_up" || t + $6 > exuntil) exuntil = t + $6
  }
  evjudged = judged
  open_or_close(t)
  next
}
$2 == "A" { ma = $3; open_or_close(t); next }
$2 == "B" { mb = $3; open_or_close(t); next }
$2 == "PA" || $2 == "PB" {
  bin = int(t)
  # Every probe of a second must be answered (computed first: mawk makes the
  # element it assigns before it evaluates the value).
  if ($2 == "PA") { ok = (bin in pa) ? pa[bin] && $3 : $3 + 0; pa[bin] = ok }
  else { ok = (bin in pb) ? pb[bin] && $3 : $3 + 0; pb[bin] = ok }
  if (t < exuntil) skipped[bin] = 1
  next
}
END {
  if (dstart != "") ibuf = ibuf "interval " rel(dstart) " " rel(tend) " " da " " db "\n"
  close_event(tend)
  if (dstart != "") {
    if (tend - dstart > maxd) maxd = tend - dstart
    print "persist", rel(dstart)
  }
  print "maxdisagree", sprintf("%.1f", maxd)
  counted = both = skip = onlya = onlyb = 0
  for (bin in pa) {
    if (!(bin in pb)) continue
    if (bin in skipped) { skip++; continue }
    counted++
    if (pa[bin] && pb[bin]) both++
    else if (pa[bin]) onlya++
    else if (pb[bin]) onlyb++
  }
  print "avail", (counted ? sprintf("%.1f", 100 * both / counted) : "0.0"), counted, skip, onlya, onlyb
}
