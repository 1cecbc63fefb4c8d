# The sandbox that every end-to-end test, the demo and the benchmarks run in:
# fresh network, mount, UTS and PID namespaces, so that nothing a test does can
# reach this machine's network, files or processes.
#
#   host  ──  unshare --net --mount --uts --pid --fork  ──  sandbox (the script is PID 1)
#                                                          ├─ lo 127.0.0.1 (coordinator on :10000)
#                                                          ├─ /proc  its own: only the sandbox's processes
#                                                          ├─ /etc   overlay: own machine-id, os-release, hosts, vexo/
#                                                          ├─ /run   tmpfs: userspace WireGuard sockets, and
#                                                          │         $SB = /run/vexo-sb: fake tools, logs, outputs
#                                                          ├─ /tmp /var/tmp /dev/shm   tmpfs of its own
#                                                          └─ every other mount read-only (/sys and cgroups too;
#                                                             /proc/sys but for the sandbox's own network and host name)
#
# When the sandbox's first process ends, the kernel ends every process left in
# it, so no daemon a test started can outlive the test.
# Exit status 77 means "cannot run here" (CTest reports it as skipped), unless
# VEXO_E2E_REQUIRED=1: then it is a failure, so a run that must test everything
# cannot pass by skipping.

skip() {
  if [[ ${VEXO_E2E_REQUIRED:-} == 1 ]]; then
    echo "FAIL: skipped, but every end-to-end test must run here (VEXO_E2E_REQUIRED=1): $*" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
fail() { echo "FAIL: $*" >&2; exit 1; }

# in_sandbox: true only in the first process of a sandbox that enter_sandbox
# made, before setup_sandbox has replaced /proc. Decided from the kernel, not
# from the environment: this process must be PID 1 of its own PID namespace, and
# its mount namespace must differ both from the one that entered the sandbox and
# (where this machine lets us read it) from the one of the host's PID 1.
in_sandbox() {
  local mine host_init
  [[ $$ -eq 1 && -n ${VEXO_SANDBOX_FROM:-} ]] || return 1
  mine=$(readlink /proc/self/ns/mnt) || return 1
  [[ $mine != "$VEXO_SANDBOX_FROM" ]] || return 1
  if host_init=$(readlink /proc/1/ns/mnt 2>/dev/null); then
    # /proc is still the host's here, so PID 1 is the host's init.
    [[ $host_init != "$mine" ]] || return 1
  fi
  return 0
}

# enter_sandbox ARGS...: re-runs the calling script ($0) inside a fresh sandbox,
# or, when already there, prepares it and returns.
enter_sandbox() {
  if in_sandbox; then
    setup_sandbox
    return
  fi
  [[ $(id -u) -eq 0 ]] || skip "needs root for network, mount and PID namespaces"
  command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
  unshare --net --mount --uts --pid --fork --propagation private true 2>/dev/null ||
    skip "this machine does not allow new namespaces"
  # A sandbox that does not pass in_sandbox would enter itself for ever.
  (( ${VEXO_SANDBOX_DEPTH:-0} < 3 )) || fail "entered the sandbox ${VEXO_SANDBOX_DEPTH} times without arriving"
  VEXO_SANDBOX_DEPTH=$(( ${VEXO_SANDBOX_DEPTH:-0} + 1 )) VEXO_SANDBOX_FROM=$(readlink /proc/self/ns/mnt) \
    exec unshare --net --mount --uts --pid --fork --kill-child --propagation private -- bash "$0" "$@"
}

# sandbox_readonly: every mount that exists now becomes read-only, keeping its
# other flags. The mounts made after it are the sandbox's own.
sandbox_readonly() {
  local mp opts
  while read -r _ _ _ _ mp opts _; do
    mp=$(printf '%b' "${mp//\\/\\0}")  # mountinfo escapes blanks as \040
    case $mp in /proc | /proc/*) continue ;; esac
    mount -o "remount,bind,${opts/#rw/ro}" "$mp" || fail "cannot make $mp read-only in the sandbox"
  done </proc/self/mountinfo
}

setup_sandbox() {
  # This PID namespace's own /proc: the host's processes are neither visible
  # nor reachable from here.
  umount -l /proc
  mount -t proc -o nosuid,nodev,noexec vexo-proc /proc
  sandbox_readonly
  # Kernel settings stay read-only, except the ones that belong to the
  # sandbox's own namespaces: network (forwarding in the overlay's hub) and
  # host name. A bind mount takes its source's flags, so those are bound while
  # /proc/sys is still writable.
  local dir
  mount --bind /proc/sys /proc/sys
  for dir in net kernel/hostname kernel/domainname; do mount --bind "/proc/sys/$dir" "/proc/sys/$dir"; done
  mount -o remount,bind,ro /proc/sys
  for dir in /tmp /var/tmp /dev/shm; do
    [[ -d $dir ]] && mount -t tmpfs -o mode=1777,nosuid,nodev vexo-tmp "$dir"
  done
  mount -t tmpfs -o mode=0755 vexo-run /run
  SB=/run/vexo-sb
  mkdir -p "$SB/etc-up" "$SB/etc-work" "$SB/bin" "$SB/out" "$SB/tmp" /run/wireguard
  export TMPDIR=$SB/tmp
  mount -t overlay vexo-etc -o "lowerdir=/etc,upperdir=$SB/etc-up,workdir=$SB/etc-work" /etc
  ip link set lo up
  hostname vexo-test-host
  if declare -F sandbox_identity >/dev/null; then sandbox_identity; fi
  trap sandbox_cleanup EXIT
}

sandbox_cleanup() {
  local rc=$?
  # Children first, so that a client still running can clean up; whatever is
  # left ends with this process, the sandbox's PID 1.
  jobs -p | xargs -r kill 2>/dev/null || true
  wait 2>/dev/null || true
  exit $rc
}
