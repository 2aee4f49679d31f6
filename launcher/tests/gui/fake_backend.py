#!/usr/bin/env python3
"""A stand-in game back end for the window tests, on 127.0.0.1 only.

It records every e-mail and password pair the launcher submits, so a test can compare
what arrived with what was typed. The records are test data, not a secret store.

  POST /backend/auth/launcher-login  records the pair; answers a token record, or 401
                                     with --refuse so the dialog stays open with its error
  GET  /backend/auth/me/characters   answers the display name given by --display-name
  GET  /update/news.txt              the file given by --news, else 404
  anything else                      404 (so the update check ends offline)

Usage: fake_backend.py PORT RECORD_FILE [--refuse] [--display-name NAME] [--news FILE]
It prints "listening on 127.0.0.1:PORT" once it accepts connections.
"""

import argparse
import json
import secrets
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Login bodies are a few hundred bytes; anything far larger is not a launcher talking.
MAX_BODY = 64 * 1024


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port", type=int)
    parser.add_argument("record", help="JSON lines file; one {email, password} per submission")
    parser.add_argument("--refuse", action="store_true", help="answer every login with 401")
    parser.add_argument("--display-name", default="Wanderer")
    parser.add_argument("--news", help="file served as /update/news.txt")
    return parser.parse_args()


class Backend(BaseHTTPRequestHandler):
    # Keep-alive, so the launcher's client closes each connection, not this server: a
    # server-side close leaves TIME_WAIT sockets on the port, and the next test's server
    # (cpp-httplib binds with SO_REUSEPORT only) cannot listen there for a minute.
    protocol_version = "HTTP/1.1"
    # Set once in main(); the handler class is the server's shared configuration.
    options = None
    record_lock = threading.Lock()

    def log_message(self, fmt, *args):  # keep the test's output to its own lines
        pass

    def send_json(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_not_found(self):
        self.send_json(404, {"detail": "Not found"})

    def record_submission(self, body):
        # Whatever arrived is recorded, also a body that is not the expected object, so a
        # test sees a malformed submission instead of a missing one.
        try:
            value = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            value = {"unparsed": body.decode("utf-8", "replace")}
        line = json.dumps(value, ensure_ascii=False) + "\n"
        with self.record_lock, open(self.options.record, "a", encoding="utf-8") as out:
            out.write(line)

    def do_POST(self):
        if self.path != "/backend/auth/launcher-login":
            return self.send_not_found()
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            self.close_connection = True  # the unread body would start the next request
            return self.send_json(413, {"detail": "Body too large"})
        self.record_submission(self.rfile.read(length))
        if self.options.refuse:
            return self.send_json(401, {"detail": "Invalid credentials"})
        self.send_json(200, {
            "access_token": secrets.token_urlsafe(24),
            "refresh_token": secrets.token_urlsafe(24),
            "expires_in": 300,
            "token_type": "Bearer",
        })

    def do_GET(self):
        if self.path == "/backend/auth/me/characters":
            if not self.headers.get("Authorization", "").startswith("Bearer "):
                return self.send_json(401, {"detail": "Not authenticated"})
            return self.send_json(200, {"display_name": self.options.display_name,
                                        "characters": []})
        if self.path == "/update/news.txt" and self.options.news:
            with open(self.options.news, "rb") as news:
                body = news.read()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_not_found()


def main():
    Backend.options = parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", Backend.options.port), Backend)
    print(f"listening on 127.0.0.1:{Backend.options.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
