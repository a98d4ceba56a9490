# Two network namespaces joined by a veth, for the demo and the end-to-end tests (source this).
#
#   $TB_CLI  the "user's machine": t31 with its TUN adapter; its only way out is the veth to
#   $TB_SVC  the "service": t31-service on 10.231.0.2:443, whose relay targets are its own
#            loopback servers. Nothing leaves the two namespaces; the machine's own routes and DNS
#            are never touched.
#
# testbed_up BIN_DIR WORK_DIR starts the service (its state and output in WORK_DIR, made when
# missing) and sets TB_CFG (client.json) and SSL_CERT_FILE;
# testbed_down removes everything again. in_cli runs a command in the client namespace.
# TB_SVC_FLAGS, when set, holds extra t31-service flags (split on blanks), for example
# "-target tcp/1.1.1.1:5201=127.0.0.1:5201" for an iperf3 server on the service's loopback.

TB_CLI=${TB_CLI:-t31tb-cli-$$}
TB_SVC=${TB_SVC:-t31tb-svc-$$}
TB_SVC_PID=

in_cli() { ip netns exec "$TB_CLI" "$@"; }
in_svc() { ip netns exec "$TB_SVC" "$@"; }

testbed_down() {
  [ -n "$TB_SVC_PID" ] && kill "$TB_SVC_PID" 2>/dev/null && wait "$TB_SVC_PID" 2>/dev/null || true
  TB_SVC_PID=
  ip netns del "$TB_CLI" 2>/dev/null || true
  ip netns del "$TB_SVC" 2>/dev/null || true
  rm -rf "/etc/netns/$TB_CLI"
}

# The routes, addresses and resolver file of the client namespace, for before/after comparisons.
testbed_snapshot() {
  in_cli ip -j route
  in_cli ip -j -6 route
  in_cli ip -j addr
  in_cli cat /etc/resolv.conf
}

testbed_up() {
  local bin=$1 work=$2
  testbed_down
  mkdir -p "$work"
  ip netns add "$TB_CLI"
  ip netns add "$TB_SVC"
  # No duplicate address detection: addresses are final at once, so snapshots do not change
  # while a link-local address leaves its tentative state.
  local ns
  for ns in "$TB_CLI" "$TB_SVC"; do
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0
  done
  ip link add t31tb-c netns "$TB_CLI" type veth peer name t31tb-s netns "$TB_SVC"
  ip -n "$TB_CLI" link set lo up
  ip -n "$TB_SVC" link set lo up
  ip -n "$TB_CLI" addr add 10.231.0.1/30 dev t31tb-c
  ip -n "$TB_SVC" addr add 10.231.0.2/30 dev t31tb-s
  ip -n "$TB_CLI" link set t31tb-c up
  ip -n "$TB_SVC" link set t31tb-s up
  ip -n "$TB_CLI" route add default via 10.231.0.2
  # The client namespace's own hosts and resolver files (ip netns exec mounts them over /etc):
  # the service's name, and a resolver that cannot be reached without the tunnel.
  mkdir -p "/etc/netns/$TB_CLI"
  echo "10.231.0.2 svc.t31.test" >"/etc/netns/$TB_CLI/hosts"
  echo "nameserver 10.231.0.2" >"/etc/netns/$TB_CLI/resolv.conf"
  # Started directly (not through a shell function) so that $! is the service itself.
  ip netns exec "$TB_SVC" "$bin/service/t31-service" -state "$work/state" -listen 10.231.0.2:443 -host svc.t31.test \
    ${TB_SVC_FLAGS-} >"$work/service.out" 2>"$work/service.err" &
  TB_SVC_PID=$!
  local i
  for i in $(seq 150); do grep -q listening "$work/service.out" 2>/dev/null && break; sleep 0.1; done
  grep -q listening "$work/service.out" || { cat "$work/service.err" >&2; return 1; }
  export SSL_CERT_FILE=$work/state/ca.pem
  TB_CFG=$work/state/client.json
}
