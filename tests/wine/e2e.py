#!/usr/bin/env python3
"""The Windows client end to end under Wine, against the Linux t31-service on loopback, each run
checked against the same run of the Linux build.

Usage: e2e.py LINUX_BUILD_DIR WINDOWS_BUILD_DIR
Runs inside a network namespace of its own (as root: only its loopback exists), so nothing the
programs do can reach the machine's network, with a Wine prefix (a copy of the template, see
prefix) and a wineserver of its own started inside that namespace: under Wine the server makes the
programs' sockets, so a server started elsewhere would connect them to another network. Both end
with the run. Skipped through tests/support/skip (exit 77; a failure under CI) when Wine, root or
the builds are missing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX = os.path.join(HERE, "prefix")


def skip(need, why):
    """Ends the run as skipped: tests/support/skip (exit 77; 1 under CI, with what to install)."""
    sys.stdout.flush()
    sys.exit(subprocess.call([os.path.join(HERE, "..", "support", "skip"), need, "wine.e2e", why]))


def reexec_in_namespace():
    if os.environ.get("T31_WINE_E2E_NS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0 or not shutil.which("unshare"):
        skip("root", "needs root and unshare for a network namespace of its own")
    env = dict(os.environ, T31_WINE_E2E_NS="1")
    sys.exit(subprocess.call(["unshare", "-n", sys.executable] + sys.argv, env=env))


class Runner:
    def __init__(self, linux, windows, work):
        self.linux_t31 = os.path.join(linux, "app", "t31")
        self.service = os.path.join(linux, "service", "t31-service")
        self.win_t31 = os.path.join(windows, "app", "t31.exe")
        self.work = work
        self.failures = 0
        self.state = os.path.join(work, "state")
        self.svc_log = open(os.path.join(work, "service.err"), "wb")
        self.svc = subprocess.Popen([self.service, "-state", self.state, "-listen", "127.0.0.1:0"],
                                    stdout=subprocess.PIPE, stderr=self.svc_log)
        line = self.svc.stdout.readline().decode()
        if not line.startswith("listening on "):
            raise SystemExit("service did not start: " + line)
        self.config = os.path.join(self.state, "client.json")
        self.ca = os.path.join(self.state, "ca.pem")

    def close(self):
        self.svc.terminate()
        self.svc.wait(10)

    def service_log(self):
        with open(os.path.join(self.work, "service.err"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def run(self, which, args, stdin=b"", timeout=120, keep_open=None):
        """Runs one client; returns (status, stdout bytes, stderr bytes)."""
        if which == "linux":
            cmd = [self.linux_t31] + args
            env = dict(os.environ, SSL_CERT_FILE=self.ca)
            env.pop("SSL_CERT_DIR", None)
        else:
            cmd = [os.path.join(HERE, "run"), self.win_t31] + [winpath(a) for a in args]
            env = dict(os.environ, T31_WINE_CERT_FILE="Z:" + self.ca.replace("/", "\\"))
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            if keep_open is not None:
                p.stdin.write(stdin)
                p.stdin.flush()
                keep_open(p)
                if p.stdin.closed:
                    p.stdin = None
                out, err = p.communicate(timeout=timeout)
            else:
                out, err = p.communicate(stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            try:
                out, err = p.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                out, err = b"", b"(its output is held open by another process)"
            return None, out, err + b"\n(still running after %d s: killed)" % timeout
        return p.returncode, out, err

    def check(self, name, ok, detail=""):
        if ok:
            print("ok   " + name)
        else:
            print("FAIL " + name + (": " + detail if detail else ""))
            self.failures += 1


class Wine:
    """A prefix of this run's own, copied from the template, and its wineserver; stop() ends every
    Wine process of the prefix and the server and removes both."""

    def __init__(self, work):
        # The server's folder goes below TMPDIR: the run's own folder, for every Wine program of it.
        os.environ["TMPDIR"] = os.path.join(work, "tmp")
        os.mkdir(os.environ["TMPDIR"])
        self.prefix = os.path.join(work, "prefix")
        os.environ["T31_WINEPREFIX"] = self.prefix
        subprocess.run([PREFIX, "new", self.prefix], check=True)
        self.server = subprocess.run([PREFIX, "serve", self.prefix], check=True, stdout=subprocess.PIPE).stdout.decode().strip()

    def stop(self):
        subprocess.run([PREFIX, "stop", self.prefix, self.server])


def wait_for(pred, timeout):
    deadline = time.time() + timeout
    while not pred() and time.time() < deadline:
        time.sleep(0.05)
    return pred()


def winpath(arg):
    # Paths of this machine as Windows sees them (drive Z: is the root).
    return "Z:" + arg.replace("/", "\\") if arg.startswith("/") else arg


def lines(b):
    return b.decode("utf-8", "replace").split("\n")


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    linux, windows = (os.path.abspath(a) for a in sys.argv[1:])
    if not shutil.which("wine"):
        skip("wine", "wine not found")
    if not os.path.exists(os.path.join(windows, "app", "t31.exe")):
        skip("build", os.path.join(windows, "app", "t31.exe") + " is not built")
    reexec_in_namespace()
    work = tempfile.mkdtemp(prefix="t31-wine-e2e.")
    wine = r = None
    try:
        wine = Wine(work)
        r = Runner(linux, windows, work)
        cases(r)
    finally:
        if r is not None:
            r.close()
        if wine is not None:
            wine.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("%d failure(s)" % r.failures)
    sys.exit(1 if r.failures else 0)


def same(r, name, args, stdin=b"", expect_rc=None, streams=("out", "err")):
    """Runs both builds; their status and chosen streams must match byte for byte."""
    lrc, lout, lerr = r.run("linux", args, stdin)
    wrc, wout, werr = r.run("windows", args, stdin)
    got = {"out": (lout, wout), "err": (lerr, werr)}
    ok = lrc == wrc and all(got[s][0] == got[s][1] for s in streams)
    if expect_rc is not None:
        ok = ok and wrc == expect_rc
    r.check(name, ok, "linux %s %r %r / windows %s %r %r" % (lrc, lout[-300:], lerr[-300:], wrc, wout[-300:], werr[-300:]))
    return wrc, wout, werr


def cases(r):
    cfg = ["-config", r.config]
    same(r, "-version: same bytes (single line feeds)", ["-version"], expect_rc=0)
    same(r, "-h: same usage", ["-h"])
    rc, out, _ = same(r, "-list-json: same exit list", cfg + ["-user", "alice", "-list-json"], b"alice-password\n", 0)
    try:
        exits = json.loads(lines(out)[0])
        r.check("-list-json: one JSON line ending in a single line feed", out.endswith(b"\n") and not out.endswith(b"\r\n") and len(exits) > 0)
    except ValueError as e:
        r.check("-list-json: JSON", False, str(e))
    same(r, "wrong password: same error and status", cfg + ["-user", "alice", "-list-json"], b"wrong\n", 1)
    # A password line ending in CR LF loses both, as on Linux.
    same(r, "password line with CR LF", cfg + ["-user", "alice", "-list-json"], b"alice-password\r\n", 0)

    name = "b\u00f6b-\u540d\u5b57"
    before = r.service_log()
    same(r, "non-ASCII user name: same refusal", cfg + ["-user", name, "-list-json"], b"pw\n", 1)
    log = r.service_log()[len(before):]
    r.check("non-ASCII user name reaches the service intact (twice)", log.count('"username":"%s"' % name) == 2, log[-400:])

    # The exit check through the service's relays: all three checks pass on both builds.
    lrc, lout, lerr = r.run("linux", cfg + ["-user", "alice", "-proxy", "1", "-check"], b"alice-password\n", 180)
    wrc, wout, werr = r.run("windows", cfg + ["-user", "alice", "-proxy", "1", "-check"], b"alice-password\n", 180)
    r.check("-check passes on both", lrc == 0 and wrc == 0, werr.decode("utf-8", "replace")[-400:])
    strip = lambda b: [l for l in lines(b) if l and "ms" not in l]
    r.check("-check: same lines (timings aside)", strip(lout) == strip(wout), "%r / %r" % (lout[-400:], wout[-400:]))

    # The dashboard: a line at once, then closing standard input signs out and ends with status 0.
    before = r.service_log()
    def close_after_lines(p):
        first = p.stdout.readline()
        r.check("-dashboard-json: first line is a JSON object", first.startswith(b"{") and first.endswith(b"}\n"), repr(first[:200]))
        p.stdin.close()
    rc, out, err = r.run("windows", cfg + ["-user", "alice", "-dashboard-json"], b"alice-password\n", keep_open=close_after_lines)
    r.check("-dashboard-json: closed input ends it with status 0", rc == 0, err.decode("utf-8", "replace")[-300:])
    r.check("-dashboard-json: signed out", wait_for(lambda: "op=logout user=alice ok" in r.service_log()[len(before):], 20))

    # One-shot payment with a price-locked order: one JSON line whose newest order is pending.
    rc, out, err = r.run("windows", cfg + ["-user", "alice", "-payment-json", "-order-plan", "10"], b"alice-password\n")
    ok = rc == 0 and out.endswith(b"\n") and not out.endswith(b"\r\n")
    try:
        state = json.loads(out)
        ok = ok and isinstance(state, dict)
    except ValueError:
        ok = False
    r.check("-payment-json -order-plan 10: one JSON line", ok, (out + err).decode("utf-8", "replace")[-400:])
    lrc, lout, lerr = r.run("linux", cfg + ["-user", "alice", "-payment-json", "-order-plan", "10"], b"alice-password\n")
    r.check("-payment-json -order-plan 10: a second order is refused alike", lrc == 1 and lerr == r.run("windows", cfg + ["-user", "alice", "-payment-json", "-order-plan", "10"], b"alice-password\n")[2],
            lerr.decode("utf-8", "replace"))

    # The lock: a connecting run holds it from before its password prompt; a second is refused
    # before reading its configuration. The first never gets its password, so it never connects.
    def second_instance(p):
        deadline = time.time() + 60
        buf = b""
        while b"\xe5\xaf\x86\xe7\xa0\x81" not in buf and time.time() < deadline:  # the password prompt
            chunk = os.read(p.stderr.fileno(), 4096)
            if not chunk:
                break
            buf += chunk
        rc2, out2, err2 = r.run("windows", ["-config", "Z:\\nonexistent\\client.json", "-user", "alice", "-proxy", "1"], b"")
        r.check("second connecting instance refused by the lock", rc2 == 1 and "T31: \u5df2\u6709 T31 \u5ba2\u6237\u7aef\u6b63\u5728\u8fd0\u884c" in err2.decode("utf-8", "replace"),
                err2.decode("utf-8", "replace"))
        p.stdin.close()  # the first ends at the end of its input
    r.run("windows", cfg + ["-user", "alice", "-proxy", "1"], b"", keep_open=second_instance)


if __name__ == "__main__":
    main()
