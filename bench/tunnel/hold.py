#!/usr/bin/env python3
"""Opens COUNT TCP connections to an echo server at HOST:PORT and holds them open.

Every connection sends one byte and waits for its echo, so each one is known to go all the way
through. Prints "held N" once all are up (or "held N of COUNT" when some failed), then keeps them
open until standard input ends. Usage: hold.py HOST PORT COUNT
"""
import resource
import selectors
import socket
import sys
import time


def main() -> int:
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))

    sel = selectors.DefaultSelector()
    socks = []
    echoed = 0
    deadline = time.monotonic() + 60
    # Connects in batches of 100, so that relays are opened at a bounded rate.
    for first in range(0, count, 100):
        pending = set()
        for _ in range(first, min(count, first + 100)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((host, port))
            socks.append(s)
            sel.register(s, selectors.EVENT_WRITE, "connect")
            pending.add(s)
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1):
                s = key.fileobj
                if key.data == "connect":
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        sel.unregister(s)
                        pending.discard(s)
                        continue
                    s.send(b"x")
                    sel.modify(s, selectors.EVENT_READ, "echo")
                    continue
                try:
                    data = s.recv(16)
                except OSError:
                    data = b""
                sel.unregister(s)
                pending.discard(s)
                echoed += data == b"x"
        for s in pending:
            sel.unregister(s)
    held = echoed
    print(f"held {held}" if held == count else f"held {held} of {count}", flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
