#!/usr/bin/env bash
# End to end, as root in two network namespaces (scripts/lib/testbed.sh): t31 connects the client
# namespace through t31-service; traffic goes through the tunnel; every way of ending the session
# leaves the namespace's routes, addresses and resolver file exactly as they were.
# Usage: connect_test.sh BUILD_DIR. Without root or network namespaces it
# skips (tests/support/skip: exit 77, a failure under CI).
set -uo pipefail
bin=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
skip() { exec "$root/tests/support/skip" "$1" e2e.connect "$2"; }  # exit 77, or 1 under CI
[ "$(id -u)" = 0 ] || skip root "needs root"
ip netns add t31e2e-probe-$$ 2>/dev/null || skip netns "ip netns add failed"
ip netns del t31e2e-probe-$$
[ -c /dev/net/tun ] || skip tun "no /dev/net/tun"

work=$(mktemp -d "${TMPDIR:-/tmp}/t31e2e.XXXXXX")
TB_CLI=t31e2e-cli-$$ TB_SVC=t31e2e-svc-$$
# An iperf3 server on the service's loopback, reached from the client as 1.1.1.1:5201.
TB_SVC_FLAGS="-target tcp/1.1.1.1:5201=127.0.0.1:5201"
. "$root/scripts/lib/testbed.sh"
iperf_pid=
trap '[ -n "$iperf_pid" ] && kill "$iperf_pid" 2>/dev/null; testbed_down; rm -rf "$work"' EXIT
testbed_up "$bin" "$work" || exit 1
ip netns exec "$TB_SVC" iperf3 -s -B 127.0.0.1 -p 5201 >"$work/iperf3-server.out" 2>&1 &
iperf_pid=$!

trap '' PIPE  # a worker that has already exited must not take the script down with it
failures=0
check_rc() {  # check_rc NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1 (status $3, expected $2)"; failures=$((failures + 1)); fi
}
check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
contains() { grep -qF -- "$2" "$1"; }
control() { echo "$1" >"$work/state/control.json"; }

# Starts t31 in the client namespace with the password line and then whatever $2 holds on stdin
# (kept open through a fifo); output goes to $work/$1.out, the exit status to $work/$1.rc.
start_t31() {
  local name=$1 input=$2; shift 2
  rm -f "$work/$name.fifo"; mkfifo "$work/$name.fifo"
  (in_cli "$bin/app/t31" -config "$TB_CFG" -user alice -proxy 1 "$@" <"$work/$name.fifo" >"$work/$name.out" 2>"$work/$name.err"
   echo $? >"$work/$name.rc") &
  exec {fd}>"$work/$name.fifo"
  printf 'alice-password\n%s' "$input" >&$fd
  eval "fd_$name=$fd"
}
wait_for() {  # wait_for FILE TEXT SECONDS
  local i
  for i in $(seq $(($3 * 10))); do contains "$1" "$2" && return 0; sleep 0.1; done
  return 1
}
wait_rc() {  # wait_rc NAME SECONDS -> prints the exit status
  local i
  for i in $(seq $(($2 * 10))); do [ -f "$work/$1.rc" ] && { cat "$work/$1.rc"; return 0; }; sleep 0.1; done
  echo timeout
}
close_stdin() { local v="fd_$1"; eval "exec ${!v}>&-"; }

# iperf_moved NAME [iperf3 flags]: a 2-second iperf3 run from the client namespace to 1.1.1.1:5201;
# succeeds when it ended without error and the receiving side got at least 1 MB.
iperf_moved() {
  local name=$1; shift
  timeout 30 ip netns exec "$TB_CLI" iperf3 -c 1.1.1.1 -p 5201 -t 2 --connect-timeout 5000 -J "$@" >"$work/$name.json" 2>&1
  python3 - "$work/$name.json" <<'PY'
import json, sys
try:
    d = json.load(open(sys.argv[1]))
except ValueError:
    sys.exit(1)
got = d.get("end", {}).get("sum_received", {}).get("bytes", 0)
print("     %s: %d bytes received, %.0f Mbit/s" % (sys.argv[1].rsplit("/", 1)[-1], got,
      d.get("end", {}).get("sum_received", {}).get("bits_per_second", 0) / 1e6))
sys.exit(0 if "error" not in d and got >= 1000000 else 1)
PY
}

before=$(testbed_snapshot)
restored() {  # shows what differs when it does
  local now; now=$(testbed_snapshot)
  [ "$before" = "$now" ] && return 0
  diff <(printf '%s\n' "$before" | tr ',' '\n') <(printf '%s\n' "$now" | tr ',' '\n') | sed 's/^/     /'
  return 1
}

# 1. A timed session: traffic of every kind goes through the tunnel, status lines every 2 s.
start_t31 timed "" -duration 20s
check "timed: connected line" wait_for "$work/timed.out" "虚拟网卡已连接" 30
check "timed: HTTPS over IPv4" in_cli curl -sS --max-time 10 --cacert "$SSL_CERT_FILE" -o /dev/null https://one.one.one.one/cdn-cgi/trace --resolve one.one.one.one:443:1.1.1.1
check "timed: HTTPS over IPv6" in_cli curl -sS --max-time 10 --cacert "$SSL_CERT_FILE" -o /dev/null "https://one.one.one.one/cdn-cgi/trace" --resolve "one.one.one.one:443:[2606:4700:4700::1111]"
check "timed: DNS through the system resolver" bash -c "ip netns exec $TB_CLI dig +time=3 +tries=2 +short one.one.one.one A | grep -q ."
check "timed: 5 MB through a TCP relay" bash -c "ip netns exec $TB_CLI bash -c 'exec 3<>/dev/tcp/1.1.1.1/19; head -c 5000000 <&3 | wc -c' | grep -qx 5000000"
check "timed: iperf3 upload through the tunnel" iperf_moved iperf-up
check "timed: iperf3 download through the tunnel" iperf_moved iperf-down -R
check "timed: local targets are filtered, not relayed" bash -c "! ip netns exec $TB_CLI curl -s --max-time 2 http://192.168.1.1/"
sleep 3
check "timed: status lines" contains "$work/timed.out" "当前并发："
check "timed: traffic line" contains "$work/timed.out" "  本地/保留目标已过滤 "
check "timed: second instance refused by the lock" bash -c "echo alice-password | ip netns exec $TB_CLI $bin/app/t31 -config $TB_CFG -user alice -proxy 1 2>&1 | grep -q '已有 T31 客户端正在运行'"
check "timed: -check beside it passes" bash -c "echo alice-password | ip netns exec $TB_CLI $bin/app/t31 -config $TB_CFG -user alice -proxy 1 -check 2>&1 | grep -q 'IPv4 HTTPS：通过'"
check_rc "timed: ends with status 0" 0 "$(wait_rc timed 30)"
close_stdin timed
check "timed: configuration restored" restored

# 2. Interrupt.
start_t31 sigint ""
wait_for "$work/sigint.out" "虚拟网卡已连接" 30
in_cli pkill -INT -f -- "-config $TB_CFG -user alice -proxy 1\$" || true
check_rc "sigint: status 0" 0 "$(wait_rc sigint 30)"
close_stdin sigint
check "sigint: configuration restored" restored

# 3. A gui-worker disconnects on the line "disconnect" and prints account lines.
start_t31 gui "" -gui-worker
wait_for "$work/gui.out" "虚拟网卡已连接" 30
sleep 2.5
printf '  disconnect \n' >&$fd_gui
check_rc "gui: status 0" 0 "$(wait_rc gui 30)"
check "gui: account line" contains "$work/gui.out" 'T31_ACCOUNT {"vip_level":2,'
close_stdin gui
check "gui: configuration restored" restored

# 4. The engine stops itself when the allowance is used up.
start_t31 quota "" -gui-worker
wait_for "$work/quota.out" "虚拟网卡已连接" 30
control '{"service_error":"流量额度用完，请充值增加额度"}'
check_rc "quota: status 1" 1 "$(wait_rc quota 30)"
check "quota: the reason as the error" contains "$work/quota.err" "T31: 流量额度用完，请充值增加额度"
check "quota: final account line" bash -c "tail -n 1 $work/quota.out | grep -q '\"service_error\":\"流量额度用完，请充值增加额度\"'"
control '{}'
close_stdin quota
check "quota: configuration restored" restored

# 5. A set-up that fails half-way (engine and adapter up, no default gateway to route the server
# around the adapter) leaves nothing behind. The service stays reachable on its own subnet.
in_cli ip route del default
before=$(testbed_snapshot)
start_t31 nogw ""
check_rc "no gateway: status 1" 1 "$(wait_rc nogw 40)"
check "no gateway: the reason" contains "$work/nogw.err" "No usable IPv4 default gateway found."
close_stdin nogw
check "no gateway: configuration as before" restored
in_cli ip route add default via 10.231.0.2

# 6. The adapter already carries 198.18.0.1 with another prefix length (an adapter that outlives
# the run: a persistent TUN of the same name). The set-up stops with the conflict and takes back
# what it had done so far (the bypass route); the adapter keeps its own address. The kernel's
# own link-local address, which would appear once the carrier does, is kept out of the picture.
in_cli ip tuntap add dev T31 mode tun
in_cli ip link set T31 addrgenmode none mtu 1500 up
in_cli ip addr add 198.18.0.1/24 dev T31
before=$(testbed_snapshot)
start_t31 conflict ""
check_rc "conflict: status 1" 1 "$(wait_rc conflict 40)"
check "conflict: the reason" contains "$work/conflict.err" "T31: Linux 网络配置失败: Conflicting address prefix: 198.18.0.1"
close_stdin conflict
# The kernel takes the carrier loss of the closed TUN into its routes a moment later.
for i in $(seq 30); do in_cli ip route show dev T31 | grep -q linkdown && break; sleep 0.1; done
check "conflict: configuration as before" restored
in_cli ip link del T31

if [ "$failures" -gt 0 ]; then
  for f in "$work"/*.out "$work"/*.err; do echo "--- $f"; tail -n 20 "$f"; done
  exit 1
fi
echo "all end-to-end checks passed"
