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
# The checkout and the build directories stay visible at the paths they have
# outside, read-only, also when they lie under one of the places that get a
# tmpfs (a clone in /tmp): see sandbox_kept_paths.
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

SANDBOX_CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Where the sandbox mounts a tmpfs of its own, hiding whatever lies there.
SANDBOX_TMPFS=(/tmp /var/tmp /dev/shm /run)
SANDBOX_KEPT=()  # the kept paths under those places, once setup_sandbox has bound them

# sandbox_kept_paths: what the sandbox must still show where it is: the
# checkout, and the build directories, client and package a caller names in
# the environment. Each path both as given and with its symbolic links
# resolved, so that a link on either side still leads to it; parents first.
sandbox_kept_paths() {
  local p
  for p in "$SANDBOX_CHECKOUT" "${VEXO_BUILD_DIR:-}" "${VEXO_TLS_BUILD_DIR:-}" "${VEXO_CLIENT:-}" "${VEXO_DEB:-}"; do
    [[ -n $p && -e $p ]] || continue
    realpath -s -- "$p"
    realpath -e -- "$p"
  done | LC_ALL=C sort -u
}

# sandbox_bind SOURCE TARGET: SOURCE (a directory or a file, with everything
# mounted below it) also at TARGET, which is made when missing.
sandbox_bind() {
  if [[ -d $1 ]]; then
    mkdir -p "$2"
  elif [[ ! -e $2 ]]; then
    mkdir -p "$(dirname "$2")"
    : >"$2"
  fi
  # Not canonicalized: a SOURCE of /proc/self/fd/N must reach what the
  # descriptor holds, not the path it was opened by, which may be hidden now.
  mount --no-canonicalize --rbind "$1" "$2" || fail "cannot show $1 at $2 in the sandbox"
}

# sandbox_kept_into DIR PLACE: DIR will be mounted at PLACE in a namespace of
# its own (the overlay's nodes each get their own /run); the kept paths under
# PLACE are bound into it, so that there too they are where they are outside.
sandbox_kept_into() {
  local p
  for p in "${SANDBOX_KEPT[@]}"; do
    [[ $p == "$2"/* ]] && sandbox_bind "$p" "$1/${p#"$2"/}"
  done
  return 0
}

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
  # What must stay visible under the places about to get a tmpfs is held open
  # here and bound back over the tmpfs at the same path (read-only, as it is
  # by now): only a descriptor still reaches it once the tmpfs hides it.
  local path place fd fds=() kept=() i
  while IFS= read -r path; do
    for place in "${SANDBOX_TMPFS[@]}"; do
      [[ $path != "$place" ]] || fail "$path cannot be used from the sandbox, which mounts a tmpfs of its own there"
      [[ $path == "$place"/* ]] || continue
      exec {fd}<"$path" || fail "cannot open $path"
      fds+=("$fd")
      kept+=("$path")
    done
  done < <(sandbox_kept_paths)
  for dir in /tmp /var/tmp /dev/shm; do
    [[ -d $dir ]] && mount -t tmpfs -o mode=1777,nosuid,nodev vexo-tmp "$dir"
  done
  mount -t tmpfs -o mode=0755 vexo-run /run
  for i in "${!kept[@]}"; do
    fd=${fds[i]}
    sandbox_bind "/proc/self/fd/$fd" "${kept[i]}"
    exec {fd}<&-
  done
  SANDBOX_KEPT=("${kept[@]}")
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
