#!/usr/bin/env python3
"""A stand-in game back end for the window tests, on 127.0.0.1 only.

It records every e-mail and password pair the launcher submits, so a test can compare
what arrived with what was typed. The records are test data, not a secret store.

  POST /backend/auth/launcher-login  records the pair; answers a token record, or 401
                                     with --refuse so the dialog stays open with its error
  GET  /backend/auth/me/characters   answers the display name given by --display-name
  POST /backend/auth/game-token      a fresh ticket, or 401 with the --ticket-error text
  GET  /update/news.txt              the file given by --news, else 404
  GET  /update/manifest.json, /update/files/PATH
                                     from the published release given by --release
                                     (files at --file-rate bytes a second, resumed from
                                     "Range" under a matching "If-Range"), else 404
  anything else                      404 (so the update check ends offline)

--bytes-log FILE records each piece of a file sent as "TIME PATH RANGE_START BYTES", for
rate checks.
--refuse-first N refuses only the first N logins. --login-delay and --ticket-delay hold those answers back, as a slow back end would.

Usage: fake_backend.py PORT RECORD_FILE [--refuse] [--display-name NAME] [--news FILE]
         [--release DIR] [--file-rate N] [--bytes-log FILE] [--login-delay S] [--ticket-delay S]
         [--ticket-error TEXT]
It prints "listening on 127.0.0.1:PORT" once it accepts connections; PORT 0 picks a free one.
"""

import argparse
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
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
    parser.add_argument("--release", help="published release: manifest.json, news.txt, files/")
    parser.add_argument("--bytes-log",
                        help="appends 'TIME PATH BYTES' for each piece of a file sent")
    parser.add_argument("--file-rate", type=int, default=0,
                        help="bytes a second for release files (0: as fast as possible)")
    parser.add_argument("--refuse-first", type=int, default=0,
                        help="answer the first N logins with 401, later ones as usual")
    parser.add_argument("--login-delay", type=float, default=0.0)
    parser.add_argument("--ticket-delay", type=float, default=0.0)
    parser.add_argument("--ticket-error", help="refuse tickets with 401 and this detail")
    return parser.parse_args()


class Backend(BaseHTTPRequestHandler):
    # Keep-alive, so the launcher's client closes each connection, not this server: a
    # server-side close leaves TIME_WAIT sockets on the port, and the next test's server
    # (cpp-httplib binds with SO_REUSEPORT only) cannot listen there for a minute.
    protocol_version = "HTTP/1.1"
    # Set once in main(); the handler class is the server's shared configuration.
    options = None
    record_lock = threading.Lock()
    logins = 0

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

    def log_sent(self, start, count):
        if not self.options.bytes_log:
            return
        with self.record_lock, open(self.options.bytes_log, "a", encoding="utf-8") as out:
            out.write(f"{time.monotonic():.3f} {self.path} {start} {count}\n")

    # The rest of the file from "bytes=N-" when "If-Range" names this file's validator, as
    # nginx answers a resumed download; the whole file otherwise.
    def wanted_start(self, size, etag):
        asked = self.headers.get("Range", "")
        if not asked.startswith("bytes=") or not asked.endswith("-"):
            return 0
        if self.headers.get("If-Range") != etag:
            return 0
        try:
            start = int(asked[len("bytes="):-1])
        except ValueError:
            return 0
        return start if 0 < start < size else 0

    def send_file(self, path, rate=0):
        size = os.path.getsize(path)
        stat = os.stat(path)
        etag = f'"{stat.st_mtime_ns:x}-{size:x}"'
        start = self.wanted_start(size, etag)
        self.send_response(206 if start else 200)
        self.send_header("ETag", etag)
        self.send_header("Content-Length", str(size - start))
        if start:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.end_headers()
        with open(path, "rb") as source:
            source.seek(start)
            # A slow server: a chunk a tenth of a second at the given rate.
            chunk = max(1, rate // 10) if rate else 1 << 16
            while block := source.read(chunk):
                self.wfile.write(block)
                self.log_sent(start, len(block))
                if rate:
                    time.sleep(0.1)

    def send_release(self):
        release = os.path.realpath(self.options.release)
        name = self.path[len("/update/"):]
        if name.startswith("files/"):
            name = urllib.parse.unquote(name)
        path = os.path.realpath(os.path.join(release, name))
        # Only what lies inside the release, never a path that climbs out of it.
        if not path.startswith(release + os.sep) or not os.path.isfile(path):
            return self.send_not_found()
        rate = self.options.file_rate if name.startswith("files/") else 0
        return self.send_file(path, rate)

    def send_ticket(self):
        time.sleep(self.options.ticket_delay)
        if not self.headers.get("Authorization", "").startswith("Bearer "):
            return self.send_json(401, {"detail": "Not authenticated"})
        if self.options.ticket_error:
            return self.send_json(401, {"detail": self.options.ticket_error})
        return self.send_json(200, {"ticket": secrets.token_urlsafe(24)})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            self.close_connection = True  # the unread body would start the next request
            return self.send_json(413, {"detail": "Body too large"})
        body = self.rfile.read(length)
        if self.path == "/backend/auth/game-token":
            return self.send_ticket()
        if self.path != "/backend/auth/launcher-login":
            return self.send_not_found()
        with self.record_lock:
            Backend.logins += 1
            refused = self.options.refuse or Backend.logins <= self.options.refuse_first
        self.record_submission(body)
        time.sleep(self.options.login_delay)
        if refused:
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
        if self.path.startswith("/update/") and self.options.release and not (
                self.path == "/update/news.txt" and self.options.news):
            return self.send_release()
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
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
