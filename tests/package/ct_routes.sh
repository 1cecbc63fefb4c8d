# Sourced by test_systemd.sh with the service stopped and the scripted
# coordinator running: the unit, as installed, lets a node that advertises a
# prefix turn IPv4 forwarding on and load its nftables table (and nothing
# more is opened for it); a stop deletes the table and leaves forwarding on.
in_ct sysctl -qw net.ipv4.ip_forward=0
cp "$R/etc/default/vexo-client" "$SB/default.saved"
printf 'VEXO_ADVERTISE_ROUTES=198.51.100.0/25\n' >>"$R/etc/default/vexo-client"
in_ct timeout 60 systemctl start vexo-client.service ||
  { in_ct journalctl -u vexo-client --no-pager -n 40 || true; fail "start with VEXO_ADVERTISE_ROUTES failed"; }
[[ $(in_ct cat /proc/sys/net/ipv4/ip_forward) == 1 ]] ||
  { in_ct journalctl -u vexo-client --no-pager -n 40 || true; fail "the service could not turn forwarding on"; }
in_ct nft list table inet vexo >"$SB/out/table" 2>&1 ||
  { cat "$SB/out/table"; in_ct journalctl -u vexo-client --no-pager -n 40 || true; fail "the service loaded no table"; }
grep -qF 'elements = { 198.51.100.0/25 }' "$SB/out/table" && grep -qF 'ip daddr @carried masquerade' "$SB/out/table" ||
  { cat "$SB/out/table"; fail "table without the prefix"; }
in_ct journalctl -u vexo-client --no-pager -o cat >"$SB/out/journal"
for line in "   ✅ 已开启 IPv4 转发" "   ✅ nftables 表 inet vexo 已加载: { 198.51.100.0/25 }"; do
  grep -qxF -- "$line" "$SB/out/journal" || { cat "$SB/out/journal"; fail "journal lacks '$line'"; }
done
# The rest of the kernel's tunables stay read-only to the service.
[[ $(in_ct systemctl show -P ProtectKernelTunables vexo-client.service) == yes ]] || fail "ProtectKernelTunables is off"
in_ct timeout 60 systemctl stop vexo-client.service
! in_ct nft list table inet vexo >/dev/null 2>&1 || fail "the table outlived the service"
[[ $(in_ct cat /proc/sys/net/ipv4/ip_forward) == 1 ]] || fail "forwarding turned off at stop"
cp "$SB/default.saved" "$R/etc/default/vexo-client"
