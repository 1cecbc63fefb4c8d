#!/usr/bin/env bash
# The container test's choice of cgroups, as a table of layouts: each
# /proc/self/cgroup and mount table gives the directories to make, or the
# reason there are none. No root needed: only text is read.
set -euo pipefail
source "$(dirname "$0")/cgroups.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# The hierarchies of these machines: v1 controllers, name=systemd and cgroup2 beside it.
V1_CGROUP='9:name=systemd:/user.slice/session-4.scope
4:memory:/process_api/cc7e
3:cpuset:/
0::/user.slice/session-4.scope'
HYBRID_MOUNTS='36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755
37 36 0:33 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset
40 36 0:36 / /sys/fs/cgroup/memory rw,relatime shared:12 - cgroup cgroup rw,memory
45 36 0:41 / /sys/fs/cgroup/systemd rw,relatime shared:9 - cgroup cgroup rw,xattr,name=systemd
46 36 0:42 / /sys/fs/cgroup/unified rw,relatime shared:10 - cgroup2 cgroup2 rw,nsdelegate'
V2_CGROUP='0::/user.slice/user-0.slice/session-1.scope'
V2_MOUNTS='24 30 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw
26 24 0:24 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate,memory_recursiveprot'
V1_ONLY_MOUNTS='36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755
37 36 0:33 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset
40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory'

# NAME|CGROUP|MOUNTS|STATUS|OUTPUT (\n between lines of OUTPUT)
cases=(
  "hybrid, as on these machines|$V1_CGROUP|$HYBRID_MOUNTS|0|/sys/fs/cgroup/systemd/user.slice/session-4.scope/t\n/sys/fs/cgroup/unified/user.slice/session-4.scope/t"
  "hybrid, in the root cgroups|9:name=systemd:/
0::/|$HYBRID_MOUNTS|0|/sys/fs/cgroup/systemd/t\n/sys/fs/cgroup/unified/t"
  "unified v2, a booted Debian 12|$V2_CGROUP|$V2_MOUNTS|0|/sys/fs/cgroup/user.slice/user-0.slice/session-1.scope/t"
  "unified v2 mounted over a hybrid host: the v1 lines of /proc/self/cgroup do not count|$V1_CGROUP|$V2_MOUNTS|0|/sys/fs/cgroup/user.slice/session-4.scope/t"
  "unified v2 in a container, a subtree bound as its root|0::/system.slice/ct.service/inner|26 24 0:24 /system.slice/ct.service /sys/fs/cgroup rw - cgroup2 cgroup2 rw|0|/sys/fs/cgroup/inner/t"
  "legacy: name=systemd without cgroup2|$V1_CGROUP|$V1_ONLY_MOUNTS
45 36 0:41 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,name=systemd|0|/sys/fs/cgroup/systemd/user.slice/session-4.scope/t"
  "v1 without a systemd hierarchy|4:memory:/docker/abc\n3:cpuset:/docker/abc|$V1_ONLY_MOUNTS|1|cgroup v1 without a name=systemd hierarchy (controllers at /sys/fs/cgroup/cpuset /sys/fs/cgroup/memory): no systemd boots in a container here"
  "cgroup2 elsewhere, no systemd hierarchy|0::/|$V1_ONLY_MOUNTS
46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw|1|cgroup v1 without a name=systemd hierarchy (controllers at /sys/fs/cgroup/cpuset /sys/fs/cgroup/memory): no systemd boots in a container here"
  "cgroup2 alone, not on /sys/fs/cgroup|0::/|46 36 0:42 / /mnt/cg rw - cgroup2 cgroup2 rw|1|cgroup2 at /mnt/cg, not on /sys/fs/cgroup, and no name=systemd hierarchy: no systemd boots in a container here"
  "nothing mounted|0::/||1|no cgroup hierarchy is mounted"
  "unified v2, but this process is in none|1:name=other:/|$V2_MOUNTS|1|this process is in no cgroup of the cgroup2 hierarchy at /sys/fs/cgroup"
  "a subtree bound as root that this process lies outside of|0::/elsewhere|26 24 0:24 /system.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw|1|this process's cgroup /elsewhere lies outside the cgroup2 hierarchy mounted at /sys/fs/cgroup"
  "a mount point with a blank|0::/|26 24 0:24 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n45 36 0:41 / /run/sd\\\\040cg rw - cgroup cgroup rw,name=systemd|1|this process is in no cgroup of the name=systemd hierarchy at /run/sd cg"
)
failed=0
for row in "${cases[@]}"; do
  IFS='|' read -r -d '' name cgroup mounts want_rc want <<<"$row" || true
  want=${want%$'\n'}
  printf '%b\n' "$cgroup" >"$dir/cgroup"
  printf '%b\n' "$mounts" | sed '/^$/d' >"$dir/mountinfo"
  rc=0
  got=$(ct_cgroup_dirs "$dir/cgroup" "$dir/mountinfo" t) || rc=$?
  if [[ $rc != "$want_rc" || $got != "$(printf '%b' "$want")" ]]; then
    printf 'FAIL: %s\n  want status %s: %b\n  got  status %s: %s\n' "$name" "$want_rc" "$want" "$rc" "$got" >&2
    failed=1
  fi
done
((failed == 0)) || exit 1
echo "PASS: ${#cases[@]} layouts"
