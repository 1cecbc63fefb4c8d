# Sourced by test_systemd.sh with the service running: under the unit's
# sandbox the client holds the ICMP socket that tests a path under traffic (a
# raw one where the container's net.ipv4.ping_group_range admits no group, as
# Debian's does not), so a pair in use is left for the hub in seconds.
ctf_pid=$(in_ct systemctl show -P MainPID vexo-client.service)
ctf_icmp=$(in_ct awk 'FNR > 1 {print $10}' /proc/net/raw /proc/net/icmp)
ctf_found=
for ctf_inode in $(in_ct find "/proc/$ctf_pid/fd" -lname 'socket:*' -printf '%l\n' | sed 's/^socket:\[\(.*\)\]$/\1/'); do
  grep -qxF -- "$ctf_inode" <<<"$ctf_icmp" && ctf_found=$ctf_inode
done
[[ -n $ctf_found ]] || {
  in_ct journalctl -u vexo-client --no-pager -n 20 || true
  fail "the service holds no ICMP socket (ping_group_range: $(in_ct sysctl -n net.ipv4.ping_group_range))"
}
