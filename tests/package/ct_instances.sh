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

# A node of each network, each in a network namespace of its own behind a veth
# (the test build of the client, which refreshes its list every second and
# gives a silent peer a minute), so that each instance has its own network's
# node to ping and the other's to miss.
#
#   container ── vx-lab  (lab,  net1) ─┐ ct-plab  203.0.113.1 ── veth ── vexo-plab  203.0.113.2  plab  (net1)
#             └─ vx-prod (prod, net2) ─┘ ct-pprod 203.0.113.5 ── veth ── vexo-pprod 203.0.113.6  pprod (net2)
#             node_exporter :9100, reading vexo-lab.prom and vexo-prod.prom
ct_peer() {  # ct_peer NAME NETWORK CONTAINER_ADDRESS PEER_ADDRESS
  local ns=vexo-$1
  in_ct ip netns add "$ns"
  in_ct ip link add "ct-$1" type veth peer name eth0 netns "$ns"
  in_ct ip addr add "$3/30" dev "ct-$1"
  in_ct ip link set "ct-$1" up
  in_ct ip -n "$ns" addr add "$4/30" dev eth0
  in_ct ip -n "$ns" link set eth0 up
  in_ct ip -n "$ns" link set lo up
  mkdir -p -m 0700 "$R/root/$1"
  printf '{"api_key":"k","node_name":"ct-%s","network_id":"%s"}' "$1" "$2" >"$R/root/$1/client.json"
  # The test build's coordinator is vexo-coordinator.
  printf '127.0.0.1 localhost\n%s vexo-coordinator\n' "$3" >"$R/root/$1/hosts"
  # /run/vexo of its own: to the instances of the container it is no neighbour.
  in_ct systemd-run --unit="vexo-$1" --quiet -p NetworkNamespacePath="/run/netns/$ns" \
    -p BindReadOnlyPaths="/root/$1/hosts:/etc/hosts" -p TemporaryFileSystem=/run/vexo \
    -E VEXO_WG_USERSPACE=wireguard-go -E VEXO_INSTANCE="$1" -E VEXO_IFACE="$1" \
    -E VEXO_CONFIG="/root/$1/client.json" -E VEXO_KEY_FILE="/root/$1/wg.key" -E VEXO_TEST_REFRESH_MS=1000 \
    -E VEXO_TEST_PATH_FIRST_MS=60000 -E VEXO_TEST_PATH_SILENCE_MS=60000 "$CLIENT_TESTING"
}
ct_address() {  # ct_address UNIT IFACE [NAMESPACE]: the interface's overlay address, once it has one
  local a
  for _ in $(seq 1 100); do
    a=$(in_ct ip ${3:+-n "$3"} -o -4 addr show dev "$2" 2>/dev/null | awk '{sub("/.*", "", $4); print $4}')
    [[ -n $a ]] && { echo "$a"; return; }
    sleep 0.1
  done
  in_ct journalctl -u "$1" --no-pager -n 40 >&2 || true
  fail "$2 got no address"
}
ct_pings() {  # ct_pings [ip netns exec NS] ping [-I IFACE] ADDRESS: one echo answered within 15 s
  for _ in $(seq 1 15); do in_ct "${@:1:$#-1}" -n -c 1 -W 1 "${@: -1}" >/dev/null 2>&1 && return 0; done
  return 1
}
# Each instance meets its own network's node both ways, and has neither the
# other network's node nor its traffic.
ct_own_network_only() {  # ct_own_network_only WHEN INSTANCE...
  local when=$1 name other
  shift
  for name in "$@"; do
    other=lab; [[ $name == lab ]] && other=prod
    ct_pings ping -I "vx-$name" "${PEER_IP[$name]}" || fail "$name does not reach its peer ${PEER_IP[$name]} $when"
    ct_pings ip netns exec "vexo-p$name" ping "${INST_IP[$name]}" || fail "p$name does not reach $name $when"
    ! in_ct ping -n -c 1 -W 1 -I "vx-$name" "${PEER_IP[$other]}" >/dev/null 2>&1 ||
      fail "$name reaches $other's peer ${PEER_IP[$other]} $when"
    [[ $(in_ct wg show "vx-$name" peers) != *"${PEER_KEY[$other]}"* ]] || fail "vx-$name has $other's peer $when"
  done
}
# The metrics both instances write, as node_exporter serves them.
ct_scrape() {
  # With what a minimal host has: the Python of the metrics checks.
  in_ct python3 -c 'import sys, urllib.request
sys.stdout.buffer.write(urllib.request.urlopen("http://127.0.0.1:9100/metrics", timeout=5).read())' \
    >"$SB/out/metrics" ||
    fail "node_exporter does not answer on :9100"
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
    printf '{"listen": "0.0.0.0:10000", "networks": [%s, %s, %s]}\n' '{"id": "net1", "cidr": "100.64.1.0/24"}' \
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
    # node_exporter from its Debian package (downloaded by ct_dns_debs.sh); each
    # instance writes its metrics into the collector's directory, which the
    # template unit lets it write.
    NE_DEB=$(compgen -G "$VEXO_BUILD_DIR/ct-debs/prometheus-node-exporter_*.deb" | head -1 || true)
    if [[ -n $NE_DEB ]]; then
      in_ct dpkg -i --path-exclude='/usr/share/man/*' "$NE_DEB" >"$SB/out/ne-dpkg.out" 2>&1 || { cat "$SB/out/ne-dpkg.out"; fail "dpkg -i $NE_DEB"; }
      for name in lab prod; do
        printf 'VEXO_METRICS_TEXTFILE=/var/lib/prometheus/node-exporter/vexo-%s.prom\n' "$name" >"$R/etc/default/vexo-client@$name"
      done
    else
      [[ ${VEXO_E2E_REQUIRED:-0} != 1 ]] || fail "no prometheus-node-exporter package in $VEXO_BUILD_DIR/ct-debs (tests/package/ct_dns_debs.sh)"
      echo "SKIP (node_exporter part): no prometheus-node-exporter package in $VEXO_BUILD_DIR/ct-debs"
    fi
    # The operator's first check of an instance that never ran: the port its
    # start will take, and nothing written.
    in_ct test ! -e /var/lib/vexo/lab || fail "/var/lib/vexo/lab before lab's first start"
    in_ct vexoctl -n lab check-config >"$SB/out/check.out" 2>&1 ||
      fail "vexoctl -n lab check-config before the first start: $(cat "$SB/out/check.out")"
    grep -qxF "vexoctl: instance lab would take the UDP port 51821, the first free one; its first start keeps it in /var/lib/vexo/lab/listen-port.env" \
      "$SB/out/check.out" || fail "vexoctl -n lab check-config: $(cat "$SB/out/check.out")"
    in_ct test ! -e /var/lib/vexo/lab || fail "vexoctl -n lab check-config made /var/lib/vexo/lab"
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

    # The peers join after the instances; lab and prod, started again, have
    # them in their join's list.
    declare -gA PEER_IP PEER_KEY INST_IP
    ct_peer plab net1 203.0.113.1 203.0.113.2
    ct_peer pprod net2 203.0.113.5 203.0.113.6
    for name in lab prod; do
      PEER_IP[$name]=$(ct_address "vexo-p$name" "p$name" "vexo-p$name")
      PEER_KEY[$name]=$(in_ct wg show "p$name" public-key)
    done
    in_ct timeout 60 systemctl restart vexo-client@lab.service vexo-client@prod.service || fail "restart of lab and prod"
    for name in lab prod; do INST_IP[$name]=$(ct_address "vexo-client@$name" "vx-$name"); done
    ct_own_network_only "" lab prod
    if [[ -n $NE_DEB ]]; then
      ct_scrape
      for name in lab prod; do
        grep -q "^vexo_build_info{network=\"$name\",version=\"7.55-headless\"} 1$" "$SB/out/metrics" &&
          grep -q "^vexo_peer_relayed{network=\"$name\",peer=\"${PEER_IP[$name]}\",public_key=\"${PEER_KEY[$name]}\"} 0$" \
            "$SB/out/metrics" || { grep vexo_ "$SB/out/metrics"; fail "node_exporter lacks $name's metrics"; }
      done
      ! grep -q '^vexo_build_info{network=""' "$SB/out/metrics" || fail "the plain unit wrote metrics it was not asked for"
    fi

    # A pair in use fails over in seconds under the unit's sandbox: plab pings
    # lab every 200 ms, and lab's packets to plab are dropped. lab still hears
    # plab's requests, so only plab's echoes (seen on lab's raw socket, bound
    # to vx-lab) can tell it of the cut: lab goes to relay within 6 s. (With
    # no hub in the container, plab cannot tell its own uplink from the path,
    # and stays.)
    in_ct ip netns exec vexo-plab timeout 20 ping -n -q -i 0.2 "${INST_IP[lab]}" >/dev/null 2>&1 &
    ct_ping=$!
    sleep 6  # in use: a check of lab's has seen the data
    in_ct nft -f - <<'NFT'
table inet vexo_ct_cut {
  chain output {
    type filter hook output priority 0; policy accept;
    oifname "ct-plab" udp dport 51820 drop
  }
}
NFT
    ct_cut=${EPOCHREALTIME/./}
    ct_took=
    while (((${EPOCHREALTIME/./} - ct_cut) < 10000000)); do
      if [[ $(in_ct wg show vx-lab peers) != *"${PEER_KEY[lab]}"* ]]; then
        ct_took=$(((${EPOCHREALTIME/./} - ct_cut) / 100000)); break
      fi
      sleep 0.2
    done
    in_ct nft delete table inet vexo_ct_cut
    wait "$ct_ping" || true
    [[ -n $ct_took ]] && ((ct_took <= 65)) || {
      in_ct journalctl -u vexo-client@lab --no-pager -n 20 || true
      fail "lab in use did not leave the cut path within 6 s (${ct_took:-more than 100} tenths of a second)"
    }
    echo "lab in use left the cut path after $((ct_took / 10)).$((ct_took % 10)) s"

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
    ct_own_network_only "after lab's stop" prod
    if [[ -n $NE_DEB ]]; then
      ct_scrape
      ! grep -q 'network="lab"' "$SB/out/metrics" && grep -q '^vexo_build_info{network="prod"' "$SB/out/metrics" ||
        { grep vexo_ "$SB/out/metrics"; fail "node_exporter after lab's stop"; }
    fi
    in_ct timeout 60 systemctl restart vexo-client@prod.service || fail "restart of prod"
    [[ $(in_ct wg show vx-prod listen-port) == 51822 ]] || fail "prod's port after a restart: $(in_ct wg show vx-prod listen-port)"
    ct_other_wg_intact "beside the instances"

    in_ct systemctl stop vexo-plab vexo-pprod
    in_ct ip netns del vexo-plab
    in_ct ip netns del vexo-pprod
    in_ct dpkg --purge vexo-client >"$SB/out/dpkg.out" 2>&1 || { cat "$SB/out/dpkg.out"; fail "dpkg --purge of the instances"; }
    for d in /etc/vexo /var/lib/vexo /run/vexo; do [[ ! -e $R$d ]] || fail "purge left $d"; done
    links=$(find "$R/etc/systemd" -name 'vexo-client*' | sed "s|^$R||")
    [[ -z $links ]] || fail "purge left $links"
    for i in vx-prod wg0; do ! in_ct ip link show "$i" >/dev/null 2>&1 || fail "$i left after the purge"; done
    ct_other_wg_intact "after the purge"
    in_ct systemctl stop vexo-coord-nets
    rm -f "$R/etc/default/vexo-client@clash" "$R/etc/default/vexo-client@lab" "$R/etc/default/vexo-client@prod"
    [[ -z $NE_DEB ]] || in_ct systemctl stop prometheus-node-exporter
    ;;
esac
