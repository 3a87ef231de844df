#!/usr/bin/env python3
"""Serves the demo dashboard to tarvex-desktop-dev on http://localhost:3000/.

Loopback only (127.0.0.1 and ::1), no caching, and nothing but the page's own files and the
two xterm.js packages under node_modules/. With --port 0 it takes a free port. Once it
listens it prints one line, "demo dashboard on http://localhost:PORT/".
"""
import argparse
import http.server
import os
import socket
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE_FILES = {"/index.html", "/demo.js", "/demo.css"}
PACKAGES = ("/node_modules/@xterm/xterm/", "/node_modules/@xterm/addon-fit/")


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=HERE, **kwargs)

    def served(self):
        path = self.path.split("?", 1)[0].split("#", 1)[0]
        if path == "/":
            return True
        if ".." in path:
            return False
        return path in PAGE_FILES or (path.startswith(PACKAGES) and not path.endswith("/"))

    def do_GET(self):
        if not self.served():
            self.send_error(404)
            return
        super().do_GET()

    def do_HEAD(self):
        if not self.served():
            self.send_error(404)
            return
        super().do_HEAD()

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, format, *args):
        sys.stderr.write("demo server: %s\n" % (format % args))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


class Server6(Server):
    address_family = socket.AF_INET6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=3000)
    args = parser.parse_args()
    if not os.path.isdir(os.path.join(HERE, "node_modules", "@xterm", "xterm")):
        sys.exit("demo server: xterm.js is missing; run demo/setup first")
    try:
        first = Server(("127.0.0.1", args.port), Handler)
    except OSError as error:
        sys.exit("demo server: cannot listen on 127.0.0.1:%d: %s" % (args.port, error.strerror))
    port = first.server_address[1]
    servers = [first]
    try:
        servers.append(Server6(("::1", port), Handler))
    except OSError:
        pass  # no IPv6 loopback here: "localhost" then means 127.0.0.1
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("demo dashboard on http://localhost:%d/" % port, flush=True)
    try:
        first.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
