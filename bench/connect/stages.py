#!/usr/bin/env python3
"""Times t31 from its start to the connected line and splits the time into stages.

Runs inside the client namespace (ip netns exec), where it starts t31 itself. Output lines are
timestamped as they arrive on the pipes; the network changes are seen by polling the kernel's
own tables (interface index, /proc/net/if_inet6, /proc/net/ipv6_route), the resolver file and
t31's child processes, every millisecond; no process is started while a run is being timed.

Usage: stages.py T31 CONFIG RUNS [ADAPTER]
Prints one line per run, then the medians, the last line being
connect_ms=… signin_ms=… check_ms=… adapter_ms=… routes_ms=…
"""
import os
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import time

SIGNED_IN = "登录成功".encode()
CHECK_START = "正在通过所选出口检测".encode()
CHECK_DONE = ("IPv6 HTTPS：通过".encode(), "IPv6 检测失败".encode())
CONNECTED = "虚拟网卡已连接".encode()

VPN_V6 = "fd310031000000000000000000000001"
LAST_HALF = "80000000000000000000000000000000 01"  # 8000::/1, the last route the set-up adds


def now_ms():
    return time.monotonic_ns() / 1e6


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def adapter_present(name):
    try:
        socket.if_nametoindex(name)
        return True
    except OSError:
        return False


def v6_address_present(name):
    return any(l.startswith(VPN_V6) and l.split()[-1] == name for l in read("/proc/net/if_inet6").splitlines())


def resolver_switched():
    return "nameserver 1.1.1.1" in read("/etc/resolv.conf")


def last_half_present(name):
    return any(l.startswith(LAST_HALF) and l.split()[-1] == name for l in read("/proc/net/ipv6_route").splitlines())


def children(pid):
    """The current child processes of pid (the ip commands of the network configuration)."""
    kids = set()
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            kids.update(read("/proc/%d/task/%s/children" % (pid, tid)).split())
    except OSError:
        pass
    return kids


def one_run(t31, config, adapter):
    """Returns the moments (ms after the start) at which each mark was first seen."""
    seen = {}
    commands = set()
    out_buf = b""
    t0 = now_ms()
    p = subprocess.Popen([t31, "-config", config, "-user", "alice", "-proxy", "1", "-duration", "10s"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdin.write(b"alice-password\n")
    p.stdin.flush()
    sel = selectors.DefaultSelector()
    sel.register(p.stdout, selectors.EVENT_READ, "out")
    sel.register(p.stderr, selectors.EVENT_READ, "err")
    err_buf = b""

    def mark(key, t):
        if key not in seen:
            seen[key] = t - t0

    try:
        deadline = t0 + 60_000
        while "connected" not in seen:
            for k, _ in sel.select(timeout=0.001):
                data = os.read(k.fileobj.fileno(), 65536)
                t = now_ms()
                if not data:
                    sel.unregister(k.fileobj)
                    continue
                if k.data == "err":
                    err_buf += data
                    mark("prompt", t)  # the password prompt: the process is up
                    continue
                out_buf += data
                if SIGNED_IN in out_buf:
                    mark("signin", t)
                if CHECK_START in out_buf:
                    mark("check_start", t)
                if any(m in out_buf for m in CHECK_DONE):
                    mark("check_done", t)
                if CONNECTED in out_buf:
                    mark("connected", t)
            t = now_ms()
            if "check_done" in seen:
                if "adapter" not in seen and adapter_present(adapter):
                    mark("adapter", t)
                if "adapter" in seen:
                    if "halves" not in seen:
                        kids = children(p.pid)
                        if kids:
                            mark("configure", t)
                            commands.update(kids)
                    if "address" not in seen and v6_address_present(adapter):
                        mark("address", t)
                    if "address" in seen and "resolver" not in seen and resolver_switched():
                        mark("resolver", t)
                    if "halves" not in seen and last_half_present(adapter):
                        mark("halves", t)
            if p.poll() is not None and "connected" not in seen:
                rest = p.stdout.read() + p.stderr.read()
                sys.stderr.write((out_buf + err_buf + rest).decode(errors="replace"))
                raise SystemExit("t31 ended before it connected (status %s)" % p.returncode)
            if now_ms() > deadline:
                raise SystemExit("t31 did not connect within 60 s")
    finally:
        # Disconnect at once; the -duration above is only a safety net.
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
        try:
            p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
    # The next run must find the adapter gone again.
    for _ in range(300):
        if not adapter_present(adapter):
            break
        time.sleep(0.01)
    seen["commands"] = len(commands)
    return seen


def stages(m):
    """The stages of one run in milliseconds; the first five add up to the total."""
    # A mark seen by polling can only be late, never early: keep the order the set-up has.
    adapter = m.get("adapter", m["connected"])
    address = min(m.get("address", adapter), m["connected"])
    resolver = min(max(m.get("resolver", address), address), m["connected"])
    s = {
        "connect": m["connected"],
        "signin": m["signin"],  # process start, configuration, sign-in
        "check": m["check_done"] - m["signin"],  # exit list, pinning, the exit check and IPv6 check
        "adapter": adapter - m["check_done"],  # driver and TUN open
        "ready": resolver - address,  # readiness wait (and the resolver change right after it)
    }
    s["routes"] = m["connected"] - adapter - s["ready"]  # engine start, bypass, addresses, halves
    s["process"] = m.get("prompt", m["signin"])
    s["engine"] = min(m.get("configure", adapter), m["connected"]) - adapter
    s["commands"] = m["commands"]
    return s


def main():
    t31, config, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    adapter = sys.argv[4] if len(sys.argv) > 4 else "T31"
    if adapter_present(adapter):
        raise SystemExit("an interface named %s exists already" % adapter)
    results = []
    for run in range(1, runs + 1):
        s = stages(one_run(t31, config, adapter))
        results.append(s)
        print("run %d: connect %.1f ms = sign-in %.1f (process up %.1f) + check %.1f + adapter %.1f"
              " + routes %.1f (engine start %.1f, %d ip commands seen) + readiness %.1f"
              % (run, s["connect"], s["signin"], s["process"], s["check"], s["adapter"], s["routes"],
                 s["engine"], s["commands"], s["ready"]), flush=True)

    def med(k):
        return round(statistics.median(r[k] for r in results))

    print("median readiness wait: ready_ms=%d (engine start %d ms of the routes stage)" % (med("ready"), med("engine")))
    print("connect_ms=%d signin_ms=%d check_ms=%d adapter_ms=%d routes_ms=%d"
          % (med("connect"), med("signin"), med("check"), med("adapter"), med("routes")))


if __name__ == "__main__":
    main()
