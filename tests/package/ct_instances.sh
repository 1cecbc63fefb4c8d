# Sourced by test_systemd.sh inside its container, with the phase as $1.
#
# other-wg: a userspace WireGuard that is none of ours (wgother, started as a
# transient unit before the service first starts) must outlive every start,
# restart and stop of the service with its control socket untouched: the
# socket directory is shared, and wireguard-go exits when its socket's owner
# or group changes.
ct_other_wg_intact() {
  local what=$1
  [[ $(in_ct systemctl is-active vexo-other-wg.service || true) == active ]] ||
    fail "the unrelated wireguard-go ended $what"
  [[ $(in_ct stat -c '%U %G %a' /run/wireguard/wgother.sock 2>&1) == "$OTHER_SOCK" ]] ||
    fail "wgother's socket $what: $(in_ct stat -c '%U %G %a' /run/wireguard/wgother.sock 2>&1)"
  [[ $(in_ct wg show wgother listen-port 2>&1) == 41999 ]] ||
    fail "wgother does not answer $what: $(in_ct wg show wgother listen-port 2>&1)"
  [[ $(in_ct ip -o link show wgother) == *,UP* ]] || fail "wgother down $what"
}

case $1 in
  other-wg)
    # Before the service's first start of all (the skipped one included): its
    # directories are set up then, also for a start that its condition skips.
    in_ct systemd-run --unit=vexo-other-wg --quiet wireguard-go -f wgother
    for _ in $(seq 1 100); do in_ct test -S /run/wireguard/wgother.sock && break; sleep 0.05; done
    in_ct wg set wgother listen-port 41999
    # An address of IPv4 too, as such an interface has: with only the IPv6
    # link-local address that it gets when up, getaddrinfo's AI_ADDRCONFIG
    # would stop looking up IPv4 addresses, also in /etc/hosts.
    in_ct ip addr add 192.0.2.77/32 dev wgother
    in_ct ip link set wgother up
    OTHER_SOCK=$(in_ct stat -c '%U %G %a' /run/wireguard/wgother.sock)
    ct_other_wg_intact "before the service started"
    ;;
  other-wg-kept)
    ct_other_wg_intact "after the start its condition skipped"
    in_ct timeout 60 systemctl start vexo-client.service ||
      { in_ct journalctl -u vexo-client --no-pager || true; fail "start beside wgother"; }
    ct_other_wg_intact "after the service started"
    [[ $(in_ct ip -o link show wg0) == *,UP* ]] || fail "wg0 not up beside wgother"
    in_ct timeout 60 systemctl restart vexo-client.service || fail "restart beside wgother"
    ct_other_wg_intact "after a restart of the service"
    in_ct timeout 60 systemctl stop vexo-client.service || fail "stop beside wgother"
    ct_other_wg_intact "after the service stopped"
    ! in_ct ip link show wg0 >/dev/null 2>&1 || fail "wg0 left beside wgother"
    ;;
esac
