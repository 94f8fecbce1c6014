#!/usr/bin/env python3
"""A token introspection endpoint (RFC 7662) for the mail tests: Dovecot's
oauth2 passdb POSTs token=<token> to /introspect and learns whether the
token is active and whose it is. Two tokens are known, both alice's: a short
one and one long enough that a POP3 client must send it after the server's
"+ " (the AUTH command would pass 255 octets). Every other token is
inactive.

    oauth2_introspect.py DIR

Listens on a free port of 127.0.0.1, writes it to DIR/port (and its pid to
DIR/pid) once it accepts, and serves until killed."""

import http.server
import json
import os
import sys
import urllib.parse

SHORT_TOKEN = "qv-token-alice-0123456789"
LONG_TOKEN = "qv-long-token-alice-" + "0123456789abcdef" * 16
USER = "alice"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        form = urllib.parse.parse_qs(self.rfile.read(min(length, 1 << 16)).decode("utf-8", "replace"))
        token = (form.get("token") or [""])[0]
        if token in (SHORT_TOKEN, LONG_TOKEN):
            reply = {"active": "true", "username": USER}
        else:
            reply = {"active": "false"}
        body = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):  # requests are not logged: they hold tokens
        pass


def main():
    out = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(os.path.join(out, "pid"), "w") as f:
        f.write(str(os.getpid()))
    tmp = os.path.join(out, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(out, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
