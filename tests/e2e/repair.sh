# The self-repair's checks for the end-to-end tests; source it after overlay.sh.
#
#   ov_repaired NODE CMD PREFIX    runs CMD in NODE (a disturbance); within 15 s
#                                  NODE's client prints exactly one new line, which
#                                  starts with PREFIX

ov_repaired() {
  local node=$1 what=$2 prefix=$3 out before i got
  out=$(ov_out "$node")
  before=$(grep -c '^🩹' "$out" || true)
  eval "ov_exec $node $what"
  for ((i = 0; i < 300; i++)); do
    (($(grep -c '^🩹' "$out" || true) > before)) && break
    sleep 0.05
  done
  sleep 0.2  # a second line of the same repair would follow at once
  got=$(grep '^🩹' "$out" | tail -n +$((before + 1)) || true)
  [[ $got == "$prefix"* && $(wc -l <<<"$got") -eq 1 ]] ||
    fail "after '$what' $node printed '$got', not one '$prefix...' line"
}
