#!/usr/bin/env bash
# End to end, as root in two network namespaces (scripts/lib/testbed.sh): a connecting t31 that
# dies without its teardown (SIGKILL while connected, in the middle of the set-up, in the middle
# of the restore, in the middle of a recovery) leaves a journal, and the next start of t31 undoes
# what it lists, so that the client namespace's routes (both families), addresses, rules and
# resolver file are byte for byte what they were before the first session; the next connect
# works. Also: a journal that cannot be parsed, and a journal seen from another namespace.
# Usage: crash_test.sh BUILD_DIR. Without root or network namespaces it
# skips (tests/support/skip: exit 77, a failure under CI).
#
# The set-up and the restore are stopped at a chosen point by a stand-in for `ip`, mounted over the
# system's own `ip` in a mount namespace of t31's (t31 runs its commands from the system's folders,
# whatever PATH it was given): it kills its parent (t31) with SIGKILL when its arguments contain $T31_KILL_AT
# (before running the real `ip`) or $T31_KILL_AFTER (after), and otherwise runs the real `ip`,
# noting the time of each call in $T31_IP_LOG when that is set. A kill point "after PATTERN"
# below means the latter.
set -uo pipefail
bin=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
skip() { exec "$root/tests/support/skip" "$1" e2e.crash "$2"; }  # exit 77, or 1 under CI
[ "$(id -u)" = 0 ] || skip root "needs root"
ip netns add t31crash-probe-$$ 2>/dev/null || skip netns "ip netns add failed"
ip netns del t31crash-probe-$$
[ -c /dev/net/tun ] || skip tun "no /dev/net/tun"

work=$(mktemp -d "${TMPDIR:-/tmp}/t31crash.XXXXXX")
TB_CLI=t31crash-cli-$$ TB_SVC=t31crash-svc-$$
other=t31crash-other-$$
. "$root/scripts/lib/testbed.sh"
journal=
cleanup() {
  local f
  for f in "$work"/*.pid; do [ -f "$f" ] && kill -KILL "$(cat "$f")" 2>/dev/null; done
  testbed_down
  ip netns del "$other" 2>/dev/null
  [ -n "$journal" ] && rm -f "$journal" "$journal".unreadable-*
  rm -rf "$work"
}
trap cleanup EXIT
testbed_up "$bin" "$work" || exit 1
ip netns add "$other"
ip -n "$other" link set lo up

# The journal of the client namespace: keyed by the namespace's inode.
journal=/run/t31/netns-$(stat -L -c %i "/run/netns/$TB_CLI").journal

# The stand-in for `ip`, and a copy of the real one for it to run (the mount hides the original).
system_ip=$(readlink -f "$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v ip)")
real_ip=$work/real-ip
cp -p "$system_ip" "$real_ip"
mkdir -p "$work/standin"
cat >"$work/standin/ip" <<EOF
#!/bin/sh
[ -n "\$T31_IP_LOG" ] && date +%s%N >>"\$T31_IP_LOG"
case " \$* " in
  *"\$T31_KILL_AT"*) [ -n "\$T31_KILL_AT" ] && { kill -KILL \$PPID; exit 1; } ;;
esac
case " \$* " in
  *"\$T31_KILL_AFTER"*) [ -n "\$T31_KILL_AFTER" ] && { $real_ip "\$@"; kill -KILL \$PPID; exit 1; } ;;
esac
exec $real_ip "\$@"
EOF
chmod +x "$work/standin/ip"

# The prefix that runs a command with the stand-in in place of the system's `ip`.
standin=(unshare --mount --propagation private sh -c 'mount --bind "$0" "$1" && shift && exec "$@"'
         "$work/standin/ip" "$system_ip")

# The stand-in's variables for a kill point, in the array kill_env.
set_kill_env() {
  case "$1" in
    "after "*) kill_env=(T31_KILL_AT= "T31_KILL_AFTER=${1#after }") ;;
    *) kill_env=("T31_KILL_AT=$1" T31_KILL_AFTER=) ;;
  esac
}

trap '' PIPE
failures=0
check_rc() {  # check_rc NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1 (status $3, expected $2)"; failures=$((failures + 1)); fi
}
check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
contains() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }

# start_t31 NAME KILL_AT [flags]: a gui-worker t31 in the client namespace, with the stand-in
# armed for KILL_AT (empty: never). Output in $work/NAME.out/.err, status in NAME.rc, pid in
# NAME.pid; its standard input stays open through a fifo (fd in fd_NAME).
start_t31() {
  local name=$1 kill_at=$2 kill_env; shift 2
  set_kill_env "$kill_at"
  rm -f "$work/$name.fifo"; mkfifo "$work/$name.fifo"
  (ip netns exec "$TB_CLI" "${standin[@]}" env "${kill_env[@]}" \
     "$bin/app/t31" -config "$TB_CFG" -user alice -proxy 1 -gui-worker "$@" \
     <"$work/$name.fifo" >"$work/$name.out" 2>"$work/$name.err" &
   echo $! >"$work/$name.pid"
   wait $!
   echo $? >"$work/$name.rc"
   rm -f "$work/$name.pid") &
  exec {fd}>"$work/$name.fifo"
  printf 'alice-password\n' >&$fd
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

# A start of t31 that ends right after the lock and the recovery (its configuration file does
# not exist), in namespace $1, with the stand-in armed for $2; output in $work/$3.out/.err. Prints
# how long the recovery took and how many commands it ran ("-" when it ran none).
recovering_start() {
  local ns=$1 kill_at=$2 name=$3 t1 kill_env
  set_kill_env "$kill_at"
  rm -f "$work/$name.iplog"
  ip netns exec "$ns" "${standin[@]}" env "${kill_env[@]}" T31_IP_LOG="$work/$name.iplog" \
    "$bin/app/t31" -config "$work/absent.json" -user alice </dev/null >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.rc"
  t1=$(date +%s%N)
  if [ -s "$work/$name.iplog" ]; then
    echo "$((($(tail -n1 "$work/$name.iplog") - $(head -n1 "$work/$name.iplog")) / 1000000)) ms from the first" \
      "to the last of its $(wc -l <"$work/$name.iplog") commands (run: $(((t1 - $(head -n1 "$work/$name.iplog")) / 1000000)) ms" \
      "from the first command to the end, sanitizer's exit included)"
  else
    echo "-"
  fi
}

snapshot() {
  testbed_snapshot
  in_cli ip -j rule
  in_cli ip -j -6 rule
}
before=$(snapshot)
restored() {  # shows what differs when it does
  local now; now=$(snapshot)
  [ "$before" = "$now" ] && return 0
  diff <(printf '%s\n' "$before" | tr ',' '\n') <(printf '%s\n' "$now" | tr ',' '\n') | sed 's/^/     /'
  return 1
}
resolver_is_ours() { in_cli grep -q '^nameserver 1.1.1.1$' /etc/resolv.conf; }
recovered_line="上次会话未正常结束：已撤销它留下的网络配置（路由、地址和 DNS 已恢复）"

# A connect that works: the tunnel carries HTTPS and the resolver answers through it; the
# disconnect restores everything.
connect_works() {  # connect_works NAME (a shell identifier)
  local name=$1
  start_t31 "$name" ""
  check "$name: connected" wait_for "$work/$name.out" "虚拟网卡已连接" 30
  check "$name: HTTPS through the tunnel" in_cli curl -sS --max-time 10 --cacert "$SSL_CERT_FILE" -o /dev/null \
    https://one.one.one.one/cdn-cgi/trace --resolve one.one.one.one:443:1.1.1.1
  check "$name: DNS through the resolver file" bash -c "ip netns exec $TB_CLI dig +time=3 +tries=2 +short one.one.one.one A | grep -q ."
  local fd_var="fd_$name"
  printf 'disconnect\n' >&"${!fd_var}"
  check_rc "$name: status 0" 0 "$(wait_rc "$name" 30)"
  close_stdin "$name"
  check "$name: configuration restored" restored
  check "$name: no journal left" test ! -e "$journal"
}

check "no journal: a start runs no command" test "$(recovering_start "$TB_CLI" "" baseline)" = "-"

# (a) SIGKILL while connected. The TUN goes with the process; the bypass route and the resolver
# file stay, listed in the journal.
start_t31 killed ""
check "killed: connected" wait_for "$work/killed.out" "虚拟网卡已连接" 30
check "killed: journal written" test -s "$journal"
kill -KILL "$(cat "$work/killed.pid")"
check_rc "killed: ended by SIGKILL" 137 "$(wait_rc killed 30)"
close_stdin killed
check "killed: resolver file left with the tunnel's resolvers" resolver_is_ours
check "killed: bypass route left" bash -c "ip -n $TB_CLI route show 10.231.0.2/32 | grep -q 'metric 4276'"
check "killed: the adapter went with the process" bash -c "! ip -n $TB_CLI link show T31 >/dev/null 2>&1"
# Another namespace never sees this namespace's journal.
recovering_start "$other" "" other >/dev/null
check "other namespace: nothing recovered there" lacks "$work/other.out" "$recovered_line"
check "other namespace: the journal is still there" test -s "$journal"
# A recovery killed in the middle (while it removes the bypass route) is finished by the next.
recovering_start "$TB_CLI" "route del 10.231.0.2/32" recovery-killed >/dev/null
check_rc "recovery killed: ended by SIGKILL" 137 "$(cat "$work/recovery-killed.rc")"
check "recovery killed: journal kept" test -s "$journal"
recovery_a=$(recovering_start "$TB_CLI" "" recovered-a)
check "killed: the next start says it recovered" contains "$work/recovered-a.out" "$recovered_line"
check "killed: one line about it" test "$(grep -c '网络配置' "$work/recovered-a.out")" = 1
check "killed: configuration as before the first session" restored
check "killed: journal removed" test ! -e "$journal"
recovering_start "$TB_CLI" "" recovered-a-again >/dev/null
check "killed: a second start finds nothing to do" lacks "$work/recovered-a-again.out" "$recovered_line"
connect_works after_killed

# (b) SIGKILL in the middle of the set-up: right after the bypass route was made (before the
# addresses and DNS).
start_t31 midsetup "after route add 10.231.0.2/32"
check_rc "mid set-up: ended by SIGKILL" 137 "$(wait_rc midsetup 60)"
close_stdin midsetup
check "mid set-up: bypass route left" bash -c "ip -n $TB_CLI route show 10.231.0.2/32 | grep -q 'metric 4276'"
check "mid set-up: resolver file untouched" bash -c "! ip netns exec $TB_CLI grep -q 1.1.1.1 /etc/resolv.conf"
check "mid set-up: journal left" test -s "$journal"
recovery_b=$(recovering_start "$TB_CLI" "" recovered-b)
check "mid set-up: the next start says it recovered" contains "$work/recovered-b.out" "$recovered_line"
check "mid set-up: configuration as before the first session" restored
connect_works after_midsetup

# (c) SIGKILL in the middle of the restore: the bypass route is gone, the tunnel routes are being
# removed, the resolver file still holds the tunnel's resolvers.
start_t31 midrestore "route del 0.0.0.0/1"
check "mid restore: connected" wait_for "$work/midrestore.out" "虚拟网卡已连接" 30
printf 'disconnect\n' >&$fd_midrestore
check_rc "mid restore: ended by SIGKILL" 137 "$(wait_rc midrestore 30)"
close_stdin midrestore
check "mid restore: resolver file left with the tunnel's resolvers" resolver_is_ours
check "mid restore: journal left" test -s "$journal"
recovery_c=$(recovering_start "$TB_CLI" "" recovered-c)
check "mid restore: the next start says it recovered" contains "$work/recovered-c.out" "$recovered_line"
check "mid restore: configuration as before the first session" restored
connect_works after_midrestore

# A journal that cannot be parsed: one line, moved aside, never applied.
mkdir -p /run/t31
printf '{"Index":7,"Guid":"T31","Routes":[{"Prefix":"10.231.0.0/30"' >"$journal"
chmod 600 "$journal"
recovering_start "$TB_CLI" "" unreadable >/dev/null
check "unreadable: one line naming where it went" \
  test "$(grep -c "^网络配置日志无法解析，未应用，已移至 $journal.unreadable-" "$work/unreadable.out")" = 1
check "unreadable: moved aside" bash -c "test ! -e $journal && ls $journal.unreadable-* >/dev/null"
check "unreadable: nothing applied" restored
rm -f "$journal".unreadable-*

# For scale, on this machine and at this moment: the same number of plain `ip` queries.
plain_ms() {
  local n=$1 i t0 t1
  t0=$(date +%s%N)
  for i in $(seq "$n"); do ip -n "$TB_CLI" -j link show >/dev/null; done
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
echo "     for scale: 8 plain ip queries take $(plain_ms 8) ms here and now"
echo "     recovery after a kill while connected: $recovery_a"
echo "     recovery after a kill mid set-up: $recovery_b"
echo "     recovery after a kill mid restore: $recovery_c"
if [ "$failures" -gt 0 ]; then
  for f in "$work"/*.out "$work"/*.err; do echo "--- $f"; tail -n 20 "$f"; done
  exit 1
fi
echo "all crash checks passed"
