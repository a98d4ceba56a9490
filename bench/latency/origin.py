#!/usr/bin/env python3
"""The plain HTTP server behind the exit for bench/latency/run: every GET gets a short page and
the connection closes (HTTP/1.0). Its listen queue holds a whole burst of new flows (the standard
library's default of 5 would drop SYNs and add a second's retransmission to a burst of 16).

Usage: origin.py ADDRESS PORT"""
import http.server
import sys


class Page(http.server.BaseHTTPRequestHandler):
    body = b"hello from the exit\n"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 256


if __name__ == "__main__":
    Server((sys.argv[1], int(sys.argv[2])), Page).serve_forever()
