#!/usr/bin/env python3
"""The measurements of bench/latency/run at one round-trip time, run inside the client namespace.

It starts t31 itself (pinned with taskset to the client's core), times each connect, and while a
session is connected opens new flows through the tunnel the way an application does: a TCP flow
to a plain HTTP server behind the exit (first byte of the answer), flows one after another,
bursts of flows at once, DNS queries each from a new socket (so a new UDP association, a new
relay each time), and HTTPS fetches of the resolver's trace page with curl. The client's TCP
sockets to the service are counted every 50 ms all along (what `ss -tn` lists), and t31's and the service's CPU time
is read from /proc/PID/stat around a run of openings.

Usage: probe.py CONFIG.json  (the settings, written by bench/latency/run)
Prints one line per phase; the last line holds this round-trip time's figures as key=value.
"""
import json
import os
import selectors
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

CONNECTED = "虚拟网卡已连接".encode()
HZ = os.sysconf("SC_CLK_TCK")


def now():
    return time.monotonic()


def log(*a):
    print(*a, flush=True)


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime (fields 14 and 15)
    except (OSError, IndexError, ValueError):
        return 0


def spread(xs):
    """median, p10 and p90 (nearest rank) of a list, or Nones without samples."""
    if not xs:
        return None, None, None
    s = sorted(xs)

    def rank(p):
        return s[min(len(s) - 1, max(0, int(round(p * (len(s) - 1)))))]

    return statistics.median(s), rank(0.1), rank(0.9)


# ---- flows ----------------------------------------------------------------------------------

def http_request(host):
    return ("GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host).encode()


def one_flow(host, port, timeout=25.0):
    """One new TCP flow: connect, request, answer until the server closes.
    Returns (ms to the first byte of the answer, ms to its end), from the start of connect."""
    t0 = now()
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(http_request(host))
        first = None
        while True:
            data = s.recv(65536)
            if first is None:
                if not data:
                    raise OSError("the connection closed without an answer")
                first = now()
            if not data:
                break
    end = now()
    return (first - t0) * 1000, (end - t0) * 1000


def burst(host, port, n, timeout=25.0):
    """n new flows started at once; returns the ms from the start to each flow's complete answer."""
    sel = selectors.DefaultSelector()
    req = http_request(host)
    t0 = now()
    socks = []
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex((host, port))
        sel.register(s, selectors.EVENT_WRITE, [i, False])
        socks.append(s)
    done = {}
    deadline = t0 + timeout
    while len(done) < n:
        left = deadline - now()
        if left <= 0:
            raise OSError("burst: %d of %d flows answered within %.0f s" % (len(done), n, timeout))
        for key, ev in sel.select(timeout=left):
            s, st = key.fileobj, key.data
            if not st[1]:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    raise OSError(err, "burst: connect: " + os.strerror(err))
                s.send(req)
                st[1] = True
                sel.modify(s, selectors.EVENT_READ, st)
                continue
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            if not data:
                done[st[0]] = (now() - t0) * 1000
                sel.unregister(s)
                s.close()
    sel.close()
    return [done[i] for i in range(n)]


def dns_query(server, name="one.one.one.one", timeout=10.0):
    """One A query from a new socket (a new source port); returns ms to the answer."""
    qid = int.from_bytes(os.urandom(2), "big")
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.connect((server, 53))
        t0 = now()
        s.send(q)
        while True:
            a = s.recv(2048)
            if len(a) >= 12 and int.from_bytes(a[:2], "big") == qid:
                return (now() - t0) * 1000


def https_fetch(ca, timeout=25):
    """curl fetches the resolver's trace page; returns (ms to the first byte, ms to the end)."""
    out = subprocess.run(
        ["curl", "-sS", "-o", "/dev/null", "--max-time", str(timeout), "--cacert", ca,
         "--resolve", "one.one.one.one:443:1.1.1.1", "-w", "%{http_code} %{time_starttransfer} %{time_total}",
         "https://one.one.one.one/cdn-cgi/trace"], capture_output=True, text=True)
    parts = out.stdout.split()
    if out.returncode != 0 or len(parts) != 3 or parts[0] != "200":
        raise OSError("curl: status %s, %s %s" % (out.returncode, out.stdout, out.stderr.strip()))
    return float(parts[1]) * 1000, float(parts[2]) * 1000


# ---- sockets to the service --------------------------------------------------------------------

class SocketCounter(threading.Thread):
    """Counts the client's TCP sockets to the service (any state but TIME-WAIT) every interval:
    what `ss -tn exclude time-wait dst ADDR:PORT` shows, read from this namespace's /proc/net/tcp
    so that sampling often enough to catch a burst of short relays costs the peers' core little."""

    def __init__(self, addr, port, interval=0.05):
        super().__init__(daemon=True)
        a = socket.inet_aton(addr)
        self.remote = "%08X:%04X" % (int.from_bytes(a, "little"), port)
        self.interval = interval
        self.samples = []  # (monotonic time, count)
        self.stop = threading.Event()

    def count(self):
        n = 0
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[2] == self.remote and fields[3] not in ("06", "0A"):  # TIME-WAIT, LISTEN
                    n += 1
        return n

    def run(self):
        while not self.stop.is_set():
            self.samples.append((now(), self.count()))
            self.stop.wait(self.interval)

    def between(self, t0, t1):
        return [c for t, c in self.samples if t0 <= t <= t1]


# ---- t31 ---------------------------------------------------------------------------------------

class T31:
    """One connecting t31, pinned to the client's core, started and timed to its connected line."""

    def __init__(self, cfg, duration="30m"):
        self.out = open(os.path.join(cfg["work"], "t31-%d.out" % int(now() * 1000)), "wb")
        self.buf = b""
        t0 = now()
        self.p = subprocess.Popen(
            ["taskset", "-c", str(cfg["cpu_client"]), cfg["t31"], "-config", cfg["client_json"], "-user", "alice",
             "-proxy", "1", "-duration", duration],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        with open(os.path.join(cfg["work"], "t31.pids"), "a") as f:  # for the runner's clean-up
            f.write("%d\n" % self.p.pid)
        self.p.stdin.write(b"alice-password\n")
        self.p.stdin.flush()
        fd = self.p.stdout.fileno()
        deadline = t0 + 90
        while CONNECTED not in self.buf:
            if now() > deadline:
                self.stop()
                raise SystemExit("t31 did not connect within 90 s")
            data = os.read(fd, 65536)
            if not data:
                self.p.wait()
                sys.stderr.write(self.buf.decode(errors="replace"))
                raise SystemExit("t31 ended before it connected (status %s)" % self.p.returncode)
            self.buf += data
            self.out.write(data)
        self.connect_ms = (now() - t0) * 1000
        self.pid = self.p.pid  # taskset runs t31 in its own place
        # The rest of the output is kept (status lines) without blocking the probes.
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        fd = self.p.stdout.fileno()
        while True:
            data = os.read(fd, 65536)
            if not data:
                return
            self.buf += data
            self.out.write(data)

    def failed_flows(self):
        """The last status line's count of failed flows (失败连接 N), or None."""
        text = self.buf.decode(errors="replace")
        i = text.rfind("失败连接")
        if i < 0:
            return None
        try:
            return int(text[i + len("失败连接"):].split()[0])
        except (ValueError, IndexError):
            return None

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
        try:
            self.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        if hasattr(self, "reader"):
            self.reader.join(timeout=5)
        self.out.close()


# ---- the phases --------------------------------------------------------------------------------

def main():
    cfg = json.load(open(sys.argv[1]))
    rtt = cfg["rtt"]  # the round trip measured with ping, ms
    tag = "rtt%d" % cfg["rtt_set"]
    svc_pid = cfg["service_pid"]
    host, port = cfg["http_host"], cfg["http_port"]
    runs = cfg["runs"]
    figures = {}

    def put(key, v, digits=1):
        figures[tag + "_" + key] = "na" if v is None else ("%.*f" % (digits, v))

    def put_spread(key, xs, per_rtt=True):
        m, lo, hi = spread(xs)
        put(key + "_ms", m)
        put(key + "_p10_ms", lo)
        put(key + "_p90_ms", hi)
        if per_rtt:
            put(key + "_rtt", None if m is None or rtt <= 0 else m / rtt, 2)

    def show(name, xs, unit="ms"):
        m, lo, hi = spread(xs)
        ratio = "" if rtt <= 0 else ", %.2f RTT" % (m / rtt)
        log("%s: median %.1f %s (p10 %.1f, p90 %.1f, min %.1f, max %.1f, n=%d)%s"
            % (name, m, unit, lo, hi, min(xs), max(xs), len(xs), ratio))

    counter = SocketCounter(cfg["service_addr"], cfg["service_port"])
    counter.start()

    # Directly: the same HTTP server over the same delayed link, before any t31 runs.
    direct = []
    for _ in range(runs):
        direct.append(one_flow(cfg["direct_host"], port)[0])
        time.sleep(0.05)
    show("direct, new TCP flow, time to first byte", direct)
    put_spread("direct_ttfb", direct)
    d_seq = []
    t0 = now()
    for _ in range(20):
        d_seq.append(one_flow(cfg["direct_host"], port)[1])
    put("direct_seq20_ms", (now() - t0) * 1000)
    d_burst = burst(cfg["direct_host"], port, 16)
    put("direct_burst16_ms", max(d_burst))
    log("direct, 20 flows one after another: %s ms in all; a burst of 16 at once: %.1f ms to the last answer"
        % (figures[tag + "_direct_seq20_ms"], max(d_burst)))

    # Connect runs: each a fresh t31 that, once connected, opens a burst of 16 flows and another
    # 5 s after the first began, then disconnects.
    connects, first, second, ping_load = [], [], [], []
    burst_windows = []
    for i in range(cfg["connect_runs"]):
        t = T31(cfg, "5m")
        connects.append(t.connect_ms)
        b0 = now()
        pinger = None
        if i == 0:  # the round trip while the bursts run, once per round-trip time
            pinger = subprocess.Popen(["ping", "-n", "-q", "-i", "0.05", "-w", "7", cfg["service_addr"]],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        a = burst(host, port, 16)
        time.sleep(max(0.0, b0 + 5 - now()))
        b = burst(host, port, 16)
        burst_windows.append((b0, now()))
        first.append(max(a))
        second.append(max(b))
        if pinger:
            out = pinger.communicate()[0]
            for l in out.splitlines():
                if "min/avg/max" in l:
                    ping_load.append(float(l.split("=")[1].split("/")[1]))
        t.stop()
        log("connect run %d: connected in %.0f ms; burst 1 of 16: %.1f ms to the last answer, burst 2: %.1f ms"
            % (i + 1, t.connect_ms, max(a), max(b)))
    show("connect (start of t31 to the connected line)", connects)
    put_spread("connect", connects)
    show("first burst of 16 new flows, to the last answer", first)
    put_spread("burst1", first)
    show("second burst of 16 new flows 5 s later, to the last answer", second)
    put_spread("burst2", second)
    burst_sockets = [c for w in burst_windows for c in counter.between(*w)]
    put("sockets_burst_max", max(burst_sockets) if burst_sockets else None, 0)
    put("ping_under_load_ms", ping_load[0] if ping_load else None, 2)
    if ping_load:
        log("round trip during the first connect run's bursts (ping): %.2f ms" % ping_load[0])

    # One session for the rest.
    t = T31(cfg)
    log("session connected in %.0f ms (t31 pid %d)" % (t.connect_ms, t.pid))
    time.sleep(2)
    idle_sockets = counter.count()
    put("sockets_connected_idle", idle_sockets, 0)

    ttfb = []
    for _ in range(runs):
        ttfb.append(one_flow(host, port)[0])
        time.sleep(0.3)
    show("tunnel, new TCP flow, time to first byte", ttfb)
    put_spread("ttfb", ttfb)

    seq = []
    t0 = now()
    for _ in range(20):
        seq.append(one_flow(host, port)[1])
    seq_all = (now() - t0) * 1000
    show("tunnel, 20 new flows one after another, each to its answer", seq)
    log("tunnel, 20 new flows one after another: %.1f ms in all (%.1f per flow)" % (seq_all, seq_all / 20))
    put_spread("seq_flow", seq)
    put("seq20_ms", seq_all)
    put("seq20_rtt", None if rtt <= 0 else seq_all / rtt, 2)

    dns = []
    for _ in range(runs):
        dns.append(dns_query(cfg["dns_server"]))
        time.sleep(0.3)
    show("tunnel, DNS query from a new socket", dns)
    put_spread("dns", dns)

    https = []
    for _ in range(runs):
        https.append(https_fetch(cfg["ca"])[1])
        time.sleep(0.3)
    show("tunnel, HTTPS fetch of the trace page (curl, whole fetch)", https)
    put_spread("https", https)

    # CPU per opening: n new flows in 4 lanes, each lane one flow after another.
    n = cfg["cpu_flows"]
    lanes = 4
    errors = []

    def lane(k):
        try:
            for _ in range(k):
                one_flow(host, port)
        except OSError as e:
            errors.append(e)

    time.sleep(1)
    c0, s0, w0 = cpu_ticks(t.pid), cpu_ticks(svc_pid), now()
    threads = [threading.Thread(target=lane, args=(n // lanes,)) for _ in range(lanes)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    time.sleep(0.5)
    c1, s1, w1 = cpu_ticks(t.pid), cpu_ticks(svc_pid), now()
    if errors:
        raise SystemExit("CPU run: %s" % errors[0])
    opened = lanes * (n // lanes)
    cli_ms = (c1 - c0) * 1000 / HZ / opened
    svc_ms = (s1 - s0) * 1000 / HZ / opened
    log("CPU per relay opening over %d new flows in %.1f s (%d lanes): t31 %.2f ms, service %.2f ms"
        " (clock ticks of %.0f ms: resolution %.2f ms per opening)"
        % (opened, w1 - w0, lanes, cli_ms, svc_ms, 1000 / HZ, 1000 / HZ / opened))
    put("cpu_client_ms", cli_ms, 2)
    put("cpu_service_ms", svc_ms, 2)

    # Quiet: the sockets to the service are counted while nothing opens.
    last_open = now()
    quiet = cfg["quiet_s"]
    c0, s0 = cpu_ticks(t.pid), cpu_ticks(svc_pid)
    time.sleep(quiet)
    c1, s1 = cpu_ticks(t.pid), cpu_ticks(svc_pid)
    end_count = counter.count()
    ss = subprocess.run(["ss", "-Htn", "exclude", "time-wait", "dst", "%s:%d" % (cfg["service_addr"], cfg["service_port"])],
                        capture_output=True, text=True).stdout
    ss_count = sum(1 for l in ss.splitlines() if l.strip())
    put("idle_cpu_client_ms_per_s", (c1 - c0) * 1000 / HZ / quiet, 2)
    series = [(t_ - last_open, c) for t_, c in counter.samples if t_ >= last_open - 1]
    marks = []
    for sec in sorted({s for s in (0, 1, 2, 5, 10, 15, 20, 25, 30) if s < quiet} | {quiet}):
        near = [c for t_, c in series if t_ <= sec]
        if near:
            marks.append("%gs:%d" % (sec, near[-1]))
    session_sockets = counter.between(w0, w1)
    put("sockets_cpu_run_max", max(session_sockets) if session_sockets else None, 0)
    put("sockets_quiet_end", end_count, 0)
    log("client's TCP sockets to the service: %d connected and idle (the API's included), up to %s during the connect runs' bursts,"
        " up to %s during the CPU run; after the last opening %s (ss -tn at the end: %d)"
        % (idle_sockets, figures[tag + "_sockets_burst_max"], figures[tag + "_sockets_cpu_run_max"], " ".join(marks),
           ss_count))
    failed = t.failed_flows()
    t.stop()
    counter.stop.set()
    put("failed_flows", failed, 0)
    log("failed flows in the session (t31's own count): %s" % ("none seen" if failed is None else failed))
    print(" ".join("%s=%s" % kv for kv in figures.items()), flush=True)


if __name__ == "__main__":
    main()
