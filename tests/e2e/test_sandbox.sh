#!/usr/bin/env bash
# The sandbox itself: from inside it nothing can be written to this machine's
# files, no host process can be seen or signalled, and a host process cannot
# be talked into believing it is inside.
source "$(dirname "$0")/lib.sh"

# Places a mistaken test could write to, each on a mount of its own on many
# machines: a write there must fail or land on the sandbox's own tmpfs.
PLACES=(/ /usr /var /var/tmp /tmp /dev/shm /sys/fs/cgroup "$E2E_DIR" /boot /home /etc)

if ! in_sandbox; then
  # On the host. The variables the sandbox sets are not enough to pass for it.
  for env in "VEXO_SANDBOX_FROM=mnt:[1]" "VEXO_SANDBOX_FROM=$(readlink /proc/self/ns/mnt)" "VEXO_IN_SANDBOX=1"; do
    if env "$env" bash -c 'source "$1"; in_sandbox' _ "$E2E_DIR/sandbox.sh"; then
      fail "a host process with $env counts as inside the sandbox"
    fi
  done
  token=vexo-sandbox-probe-$$-$RANDOM
  rc=0
  (VEXO_PROBE=$token enter_sandbox "$@") || rc=$?
  [[ $rc -eq 0 ]] || exit "$rc"
  # Whatever the inside wrote or started must not be here.
  for p in /proc/[0-9]*; do
    if [[ $(tr '\0' ' ' 2>/dev/null <"$p/cmdline") == "$token "* ]]; then
      kill "${p#/proc/}" 2>/dev/null || true
      fail "a daemon started in the sandbox outlived it (pid ${p#/proc/})"
    fi
  done
  for place in "${PLACES[@]}"; do
    [[ ! -e $place/$token ]] || { rm -f "$place/$token"; fail "a file written in the sandbox reached the host: $place/$token"; }
  done
  echo PASS
  exit 0
fi

enter_sandbox "$@"
: "${VEXO_PROBE:?}"

# 1. Writes: refused, or kept on a tmpfs of the sandbox's own.
for place in "${PLACES[@]}"; do
  [[ -d $place ]] || continue
  if (: >"$place/$VEXO_PROBE") 2>/dev/null; then
    source=$(findmnt -n -o SOURCE --target "$place" | tail -n 1)  # the topmost
    [[ $source == vexo-* ]] || fail "$place is writable in the sandbox and is not the sandbox's own (mount source '$source')"
  fi
done
# Every other mount is read-only: only the sandbox's own (tmpfs and overlays
# named vexo-*, the sandbox's /proc, and the per-namespace kernel settings
# bound over it) may be writable.
# (Only the topmost mount at each place counts: the ones below are out of reach.)
declare -A top=()
while read -r line; do
  read -r _ _ _ _ mp opts _ <<<"${line%% - *}"
  read -r fstype source _ <<<"${line#* - }"
  top[$mp]="$opts $fstype $source"
done </proc/self/mountinfo
for mp in "${!top[@]}"; do
  read -r opts fstype source <<<"${top[$mp]}"
  [[ $opts == ro,* || $opts == ro || $source == vexo-* ]] && continue
  case $mp in /proc/sys/net | /proc/sys/kernel/hostname | /proc/sys/kernel/domainname) continue ;; esac
  [[ $mp == /run/* ]] && continue
  fail "$mp ($fstype from $source) is writable in the sandbox"
done
# Kernel settings are not files to create: writing one back with its own
# value must fail, or it would change the host's.
for setting in /proc/sys/vm/swappiness /proc/sys/kernel/printk_ratelimit; do
  if (cat "$setting" >"$setting") 2>/dev/null; then fail "$setting is writable in the sandbox"; fi
done
# The network settings of this namespace stay writable (the overlay's hub
# forwards); they are not the host's.
sysctl -qw net.ipv4.ip_forward=1 || fail "cannot set the sandbox's own forwarding"

# 2. Processes: this script is PID 1 and nothing of the host is visible.
[[ $$ -eq 1 ]] || fail "the sandbox has no PID namespace of its own (pid $$)"
sleep 30 &
mine=$!
seen=$(ps -e -o pid= | wc -l)
[[ $seen -le 5 ]] || fail "the sandbox sees $seen processes: $(ps -e -o pid=,comm= | head -20)"
kill "$mine"

# 3. A daemon started here, in a session of its own, does not outlive the
#    sandbox: the host side looks for it by its name once this shell is gone.
setsid bash -c 'exec -a "$0" sleep 300' "$VEXO_PROBE" </dev/null >/dev/null 2>&1 &
echo "inside: ok"
