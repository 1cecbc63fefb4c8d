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
  instances)
    # After the purge: installed again, two instances of two networks of the
    # stand-in coordinator beside the plain unit (a third network), a third
    # instance refused for a port and a fourth for a network another has, one
    # stopped without harm to the rest; then a purge that leaves nothing of any.
    in_ct dpkg -i "$DEB" >"$SB/out/dpkg.out" 2>&1 || { cat "$SB/out/dpkg.out"; fail "dpkg -i for the instances"; }
    printf '{"listen": "127.0.0.1:10000", "networks": [%s, %s, %s]}\n' '{"id": "net1", "cidr": "100.64.1.0/24"}' \
      '{"id": "net2", "cidr": "100.64.2.0/24"}' '{"id": "net3", "cidr": "100.64.3.0/24"}' >"$R/root/networks.json"
    in_ct systemd-run --unit=vexo-coord-nets --quiet "$COORDINATOR" --config /root/networks.json
    for _ in $(seq 1 100); do in_ct bash -c 'exec 3<>/dev/tcp/127.0.0.1/10000' 2>/dev/null && break; sleep 0.05; done
    ct_config() {  # ct_config DIR NETWORK
      mkdir -p -m 0700 "$R/etc/vexo/$1"
      printf '{"api_key":"k","node_name":"ct-%s","network_id":"%s"}' "${1:-plain}" "$2" >"$R/etc/vexo/$1/client.json"
    }
    ct_config "" net3
    ct_config lab net1
    ct_config prod net2
    for unit in vexo-client@lab vexo-client@prod vexo-client; do  # one by one: lab gets the first port
      in_ct timeout 60 systemctl enable --now "$unit.service" >/dev/null 2>&1 ||
        { in_ct journalctl -u "$unit" --no-pager -n 40 || true; fail "enable --now $unit"; }
    done
    for c in "lab vx-lab 51821 100.64.1" "prod vx-prod 51822 100.64.2" "- wg0 51820 100.64.3"; do
      read -r name iface port net <<<"$c"
      unit=vexo-client@$name.service; [[ $name == - ]] && unit=vexo-client.service
      [[ $(in_ct systemctl is-active "$unit") == active ]] || fail "$unit not active"
      [[ $(in_ct ip -o -4 addr show dev "$iface") == *" inet $net."*/24* ]] || fail "$iface: $(in_ct ip -o -4 addr show dev "$iface")"
      [[ $(in_ct wg show "$iface" listen-port) == "$port" ]] || fail "$iface listens on $(in_ct wg show "$iface" listen-port)"
    done
    [[ $(in_ct cat /var/lib/vexo/lab/listen-port.env) == VEXO_LISTEN_PORT=51821 ]] || fail "lab's kept port"
    [[ $(in_ct stat -c %a /etc/vexo/lab/wg_private.key) == 600 &&
       $(in_ct wg show vx-lab public-key) != "$(in_ct wg show vx-prod public-key)" ]] || fail "the instances' keys"
    in_ct vexoctl -n lab status >"$SB/out/ctl.out" 2>&1 || fail "vexoctl -n lab status: $(cat "$SB/out/ctl.out")"
    grep -qF "Interface     vx-lab" "$SB/out/ctl.out" || fail "vexoctl -n lab status: $(cat "$SB/out/ctl.out")"
    in_ct vexoctl status >"$SB/out/ctl.out" 2>&1 || fail "vexoctl status: $(cat "$SB/out/ctl.out")"
    for h in "== vexo-client ==" "== vexo-client@lab ==" "== vexo-client@prod =="; do
      grep -qxF "$h" "$SB/out/ctl.out" || fail "vexoctl status lacks '$h': $(cat "$SB/out/ctl.out")"
    done

    # A port another instance has: its start condition says so.
    ct_config clash net2
    printf 'VEXO_LISTEN_PORT=51821\n' >"$R/etc/default/vexo-client@clash"
    in_ct timeout 60 systemctl start vexo-client@clash.service >/dev/null 2>&1 || true
    [[ $(in_ct systemctl show -P ActiveState vexo-client@clash.service) == inactive ]] || fail "clash started"
    in_ct systemctl status --no-pager -l vexo-client@clash.service >"$SB/out/status.out" 2>&1 || true
    grep -qF "vexoctl: instance clash cannot start: port 51821 is in use by instance lab" "$SB/out/status.out" ||
      { cat "$SB/out/status.out"; fail "systemctl status does not say why clash did not start"; }
    # A network another instance is in: refused after the join, not restarted.
    ct_config twin net1
    in_ct timeout 60 systemctl start vexo-client@twin.service >/dev/null 2>&1 || true
    sleep 6  # past RestartSec=
    [[ $(in_ct systemctl show -P ActiveState vexo-client@twin.service) == failed &&
       $(in_ct systemctl show -P NRestarts vexo-client@twin.service) == 0 ]] ||
      fail "twin: $(in_ct systemctl show -P ActiveState,NRestarts,Result vexo-client@twin.service)"
    in_ct systemctl status --no-pager -l vexo-client@twin.service >"$SB/out/status.out" 2>&1 || true
    grep -qF "❌ 与本机另一实例冲突: network 100.64.1.0/24 overlaps that of instance lab" "$SB/out/status.out" ||
      { cat "$SB/out/status.out"; fail "systemctl status does not say why twin failed"; }
    [[ $(in_ct ip -o link show vx-lab) == *,UP* ]] || fail "twin's refusal took vx-lab down"

    # One stopped: the others' interfaces stay; a restart keeps the port.
    in_ct timeout 60 systemctl stop vexo-client@lab.service
    ! in_ct ip link show vx-lab >/dev/null 2>&1 || fail "vx-lab left after its stop"
    [[ $(in_ct ip -o link show vx-prod) == *,UP* && $(in_ct ip -o link show wg0) == *,UP* ]] || fail "lab's stop took another down"
    in_ct timeout 60 systemctl restart vexo-client@prod.service || fail "restart of prod"
    [[ $(in_ct wg show vx-prod listen-port) == 51822 ]] || fail "prod's port after a restart: $(in_ct wg show vx-prod listen-port)"
    ct_other_wg_intact "beside the instances"

    in_ct dpkg --purge vexo-client >"$SB/out/dpkg.out" 2>&1 || { cat "$SB/out/dpkg.out"; fail "dpkg --purge of the instances"; }
    for d in /etc/vexo /var/lib/vexo /run/vexo; do [[ ! -e $R$d ]] || fail "purge left $d"; done
    links=$(find "$R/etc/systemd" -name 'vexo-client*' | sed "s|^$R||")
    [[ -z $links ]] || fail "purge left $links"
    for i in vx-prod wg0; do ! in_ct ip link show "$i" >/dev/null 2>&1 || fail "$i left after the purge"; done
    ct_other_wg_intact "after the purge"
    in_ct systemctl stop vexo-coord-nets
    rm -f "$R/etc/default/vexo-client@clash"
    ;;
esac
