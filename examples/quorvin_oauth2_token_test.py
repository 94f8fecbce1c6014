#!/usr/bin/env python3
"""Tests of examples/quorvin-oauth2-token against a mock token endpoint on
loopback: the grant it sends, the token it prints, the refresh token it
stores, and the failures, none of which shows a secret."""

import http.server
import json
import os
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "quorvin-oauth2-token")


class Endpoint(http.server.BaseHTTPRequestHandler):
    answer = (200, {"access_token": "AT-123", "token_type": "Bearer", "expires_in": 3599})
    forms = []

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        Endpoint.forms.append(urllib.parse.parse_qs(self.rfile.read(length).decode()))
        code, body = Endpoint.answer
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class TokenHelper(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Endpoint)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.url = f"http://127.0.0.1:{cls.server.server_address[1]}/token"

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "ms.oauth")
        Endpoint.forms = []
        Endpoint.answer = (200, {"access_token": "AT-123", "token_type": "Bearer"})

    def tearDown(self):
        self.dir.cleanup()

    def write(self, text, mode=0o600):
        with open(self.path, "w") as f:
            f.write(text)
        os.chmod(self.path, mode)

    def settings(self, secret=True):
        return (f"# test\ntoken_endpoint = {self.url}\nclient_id = cid\n"
                + ("client_secret = CS-secret\n" if secret else "")
                + "refresh_token = RT-old\nscope = https://mail.google.com/\n")

    def run_helper(self):
        return subprocess.run([sys.executable, HELPER, self.path], capture_output=True, text=True, timeout=30)

    def test_grant_and_token(self):
        for secret in (True, False):
            with self.subTest(client_secret=secret):
                Endpoint.forms = []
                self.write(self.settings(secret))
                r = self.run_helper()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "AT-123\n")
                self.assertEqual(r.stderr, "")
                want = {"grant_type": ["refresh_token"], "client_id": ["cid"], "refresh_token": ["RT-old"],
                        "scope": ["https://mail.google.com/"]}
                if secret:
                    want["client_secret"] = ["CS-secret"]
                self.assertEqual(Endpoint.forms, [want])

    def test_new_refresh_token_is_stored_privately(self):
        Endpoint.answer = (200, {"access_token": "AT-2", "refresh_token": "RT-new"})
        self.write(self.settings())
        r = self.run_helper()
        self.assertEqual((r.returncode, r.stdout), (0, "AT-2\n"), r.stderr)
        with open(self.path) as f:
            text = f.read()
        self.assertIn("refresh_token = RT-new\n", text)
        self.assertNotIn("RT-old", text)
        self.assertIn("client_secret = CS-secret\n", text)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)

    def test_failures_name_the_cause_not_the_secrets(self):
        cases = [
            ("mode", lambda: self.write(self.settings(), 0o640), "may be read or written by others (mode 0640)"),
            ("missing", lambda: self.write("client_id = x\nrefresh_token = RT-old\n"), "token_endpoint is missing"),
            ("refused", lambda: (self.write(self.settings()), setattr(Endpoint, "answer", (
                400, {"error": "invalid_grant", "error_description": "expired"}))),
             "refused the refresh token (HTTP 400): invalid_grant expired"),
            ("no token", lambda: (self.write(self.settings()), setattr(Endpoint, "answer", (200, {"x": 1}))),
             "gave no access token"),
        ]
        for name, prepare, want in cases:
            with self.subTest(name):
                Endpoint.answer = (200, {"access_token": "AT-123"})
                prepare()
                r = self.run_helper()
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertIn(want, r.stderr)
                for secret in ("RT-old", "CS-secret", "AT-123"):
                    self.assertNotIn(secret, r.stderr)


if __name__ == "__main__":
    unittest.main()
