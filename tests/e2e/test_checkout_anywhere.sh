#!/usr/bin/env bash
# A checkout and its build directory may lie under any of the places where the
# sandbox mounts a tmpfs of its own (/tmp, /var/tmp, /run, /dev/shm: a clone in
# /tmp is how many people first try a thing). For each place, a copy of this
# directory, the fixtures and the programs a run needs (stripped) is made
# there, and its own copy of this script checks from inside the sandbox:
#   - the copy and its build directory are at the same paths, read-only;
#   - the place itself is still the sandbox's tmpfs: a file the host has there
#     is not seen, a file written there does not reach the host;
#   - in the overlay's namespaces (each with a /run of its own) the copied
#     programs run: the hub the coordinator, a node the client, which joins
#     and pings the hub, and stops cleanly.
# The four places are tried at once, each in a sandbox of its own.
source "$(dirname "$0")/lib.sh"
source "$E2E_DIR/overlay.sh"

if [[ -z ${VEXO_CHECKOUT_PLACE:-} ]]; then
  [[ $(id -u) -eq 0 ]] || skip "needs root for the sandbox"
  made=()
  pids=() copies=()
  trap 'rm -rf "${made[@]}"' EXIT
  for place in "${SANDBOX_TMPFS[@]}"; do
    [[ -d $place ]] || continue
    copy=$(mktemp -d "$place/vexo-checkout.XXXXXX")
    made+=("$copy" "$copy.host" "$copy.probe" "$copy.log")
    mkdir -p "$copy/src/tests" "$copy/build/client-headless" "$copy/build/coordinator"
    cp -r "$E2E_DIR" "$copy/src/tests/e2e"
    cp -r "$E2E_DIR/../fixtures" "$copy/src/tests/fixtures"
    cp "$VEXO_BUILD_DIR/client-headless/build_constants.h" "$copy/build/client-headless/"
    for prog in client-headless/vexo-client coordinator/vexo-coordinator; do
      strip --strip-debug -o "$copy/build/$prog" "$VEXO_BUILD_DIR/$prog"
    done
    # Beside the copy, in the host's own place: hidden by the sandbox's tmpfs.
    : >"$copy.host"
    VEXO_CHECKOUT_PLACE=$place VEXO_BUILD_DIR=$copy/build bash "$copy/src/tests/e2e/${0##*/}" >"$copy.log" 2>&1 &
    pids+=($!) copies+=("$copy")
  done
  rc=0
  for i in "${!pids[@]}"; do
    copy=${copies[i]}
    status=0
    wait "${pids[i]}" || status=$?
    if [[ $status -ne 0 ]]; then
      printf -- '--- a checkout under %s: status %d\n' "${copy%/*}" "$status"
      cat "$copy.log"
      # A skip (77) stands only if nothing failed.
      if [[ $status -eq 77 && $rc -ne 1 ]]; then rc=77; else rc=1; fi
    elif [[ -e $copy.probe ]]; then
      echo "FAIL: a file written in the sandbox's ${copy%/*} reached the host: $copy.probe" >&2
      rc=1
    else
      echo "a checkout under ${copy%/*}: ok"
    fi
  done
  ((rc == 0)) && echo PASS
  exit "$rc"
fi

enter_sandbox "$@"
place=$VEXO_CHECKOUT_PLACE
copy=$(dirname "$VEXO_BUILD_DIR")
[[ $E2E_DIR == "$copy/src/tests/e2e" ]] || fail "this script runs from $E2E_DIR, not from the copy under $place"

# The place is the sandbox's tmpfs, the copy is bound over it read-only.
[[ $(findmnt -n -o SOURCE --target "$place" | tail -n 1) == vexo-* ]] ||
  fail "$place is not the sandbox's own: $(findmnt --target "$place")"
[[ ! -e $copy.host ]] || fail "the host's $copy.host is visible: $place is not the sandbox's own"
: >"$copy.probe" || fail "cannot write to the sandbox's $place"
[[ -r $E2E_DIR/overlay.sh && -x $CLIENT ]] || fail "the copy under $place is not visible in the sandbox"
for dir in "$E2E_DIR" "$VEXO_BUILD_DIR"; do
  if (: >"$dir/probe") 2>/dev/null; then fail "$dir is writable in the sandbox"; fi
done

# The copied programs in the overlay's namespaces, each with a /run of its
# own that still shows the copy: the hub runs the coordinator, the node the
# client, which joins and reaches the hub.
overlay_up userspace 1
ov_start_client n1 "$CLIENT"
ov_ping n1 "$OV_HUB_IP" >/dev/null || fail "n1 under a checkout in $place: no answer from the hub"
n1 test -x "$CLIENT" -a -r "$E2E_DIR/lib.sh" || fail "n1 does not see the copy under $place"
n1 bash -c ': >/run/node-probe' && [[ -e $OV_DIR/n1/run/node-probe && ! -e /run/node-probe ]] ||
  fail "n1's /run is not its own"
if n1 bash -c ': >"$0/probe"' "$VEXO_BUILD_DIR" 2>/dev/null; then fail "n1 can write to the build directory"; fi
ov_stop_cleanly n1 wg0
