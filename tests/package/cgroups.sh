# Which cgroups the container test gives its container. systemd-nspawn must
# be able to write below the cgroup it runs in, and the sandbox keeps every
# cgroup mount read-only, so the test makes a subtree of its own beside the
# cgroup it runs in, in each hierarchy that the container's systemd uses, and
# makes (only) those writable in the sandbox. Which hierarchies those are
# follows from what is mounted, as systemd-nspawn finds it:
#   hybrid   a cgroup v1 hierarchy name=systemd, and cgroup2 beside it
#            (these machines: /sys/fs/cgroup/systemd and /sys/fs/cgroup/unified)
#   legacy   the name=systemd hierarchy alone
#   unified  cgroup2 mounted on /sys/fs/cgroup (a booted Debian 12 or 13)
# Anything else (v1 controllers without a name=systemd hierarchy, nothing
# mounted) boots no systemd: the test skips, saying why.

# ct_cgroup_dirs CGROUP MOUNTINFO NAME: the directories to make, one a line,
# for this process's /proc/self/cgroup and /proc/self/mountinfo as given (files);
# status 1 with the reason on standard output when there are none.
ct_cgroup_dirs() {
  awk -v name="$3" '
    function unescape(s) { gsub(/\\040/, " ", s); gsub(/\\011/, "\t", s); gsub(/\\134/, "\\", s); return s }
    # The directory of cgroup path P of a hierarchy mounted at POINT with
    # mount root ROOT (not "/" for a bind of a subtree); "" when P lies outside.
    function place(point, root, p) {
      if (root != "/" && p != root && index(p, root "/") != 1) return ""
      if (root != "/") p = substr(p, length(root) + 1)
      sub(/\/$/, "", p)
      return point p "/" name
    }
    FILENAME == ARGV[1] {  # /proc/self/cgroup: ID:CONTROLLERS:PATH
      line = $0
      id = substr(line, 1, index(line, ":") - 1); line = substr(line, index(line, ":") + 1)
      ctl = substr(line, 1, index(line, ":") - 1); path = substr(line, index(line, ":") + 1)
      if (id == "0" && ctl == "") v2path = path
      if (ctl == "name=systemd") sdpath = path
      next
    }
    {  # mountinfo: ID PARENT DEV ROOT POINT OPTS [TAGS...] - TYPE SOURCE SUPEROPTS
      for (i = 7; i <= NF && $i != "-"; i++) {}
      type = $(i + 1); superopts = "," $(i + 3) ","
      root = unescape($4); point = unescape($5)
      if (type == "cgroup2" && v2point == "") { v2point = point; v2root = root }
      if (type == "cgroup" && superopts ~ /,name=systemd,/ && sdpoint == "") { sdpoint = point; sdroot = root }
      if (type == "cgroup" && superopts !~ /,name=/) v1 = v1 " " point
    }
    function fail(why) { print why; exit 1 }
    # The directory for this process'"'"'s cgroup P of a hierarchy (WHAT).
    function want(what, point, root, p, d) {
      if (p == "") fail("this process is in no cgroup of the " what " at " point)
      d = place(point, root, p)
      if (d == "") fail("this process'"'"'s cgroup " p " lies outside the " what " mounted at " point)
      return d "\n"
    }
    END {
      if (sdpoint != "") {
        out = want("name=systemd hierarchy", sdpoint, sdroot, sdpath)
        # Hybrid: the container'"'"'s systemd also keeps its own cgroup2 subtree.
        if (v2point != "") out = out want("cgroup2 hierarchy", v2point, v2root, v2path)
        printf "%s", out
        exit 0
      }
      if (v2point == "/sys/fs/cgroup") { printf "%s", want("cgroup2 hierarchy", v2point, v2root, v2path); exit 0 }
      if (v1 != "") fail("cgroup v1 without a name=systemd hierarchy (controllers at" v1 "): no systemd boots in a container here")
      if (v2point != "") fail("cgroup2 at " v2point ", not on /sys/fs/cgroup, and no name=systemd hierarchy: no systemd boots in a container here")
      fail("no cgroup hierarchy is mounted")
    }' "$1" "$2"
}
