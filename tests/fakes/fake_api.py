#!/usr/bin/env python3
"""A scripted stand-in for the hosted API, for tests.

Usage: fake_api.py --script SCRIPT.json --record RECORD.jsonl --port-file PORT_FILE

It listens on 127.0.0.1 on a free port, writes the port to PORT_FILE once it accepts
connections, and answers every request from the script:

  {"routes": [
    {"method": "GET", "path": "/v1/branches",        # raw path as sent, query included
     "status": 200, "reason": "OK",                   # reason defaults to the standard one
     "headers": {"Content-Type": "application/json"},
     "json": {...} | "body": "text" | "bodyBase64": "...",
     "times": 1,                                      # optional: answer this many requests
     "delayMs": 0,                                    # optional: wait before answering (or forwarding)
     "drop": false,                                   # optional: hang up without answering
     "every": 3,                                      # optional: answer only every 3rd match
     "proxy": "http://127.0.0.1:PORT",                # optional: forward to that server
     "fastImportFrom": {"dir": "...", "branch": "..."}}  # optional, see below
  ]}

A top-level "rateLimit" puts a token bucket in front of every route, as a hosted API that
limits one token's rate does:

  "rateLimit": {"perSecond": 100, "burst": 100,      # refill rate and bucket size
                "retryAfter": "seconds" | "date"}     # form of the Retry-After sent

A request that finds the bucket empty is answered 429 with a Retry-After of the whole
seconds until a token is back (at least 1), as delta seconds or as an HTTP date, and is
recorded with "limited": true.

In header values, "{httpDate+N}" becomes the HTTP date N seconds from the moment of the
answer (a Retry-After in date form).

A "path" of "*" matches every path. A route with "every": n takes only every n-th request
that it matches (the others go on to later routes), which spreads faults over a run. A
"proxy" route forwards the request (method, path, headers, body) to its server and answers
with that server's answer, so a real service can sit behind scripted faults.

The first route whose method and path match (and that is not used up) answers; "{base}" in
a text body or header value is replaced by this server's own base URL. A request that no
route matches gets 599 with a text body naming it. Every request is appended to RECORD as
one JSON line (method, raw path, headers in order, body in base64) before it is answered,
so a client that has its answer will find its request recorded.

A workspace answer is built from a fixture tree with git itself: with "fastImportFrom",
the directory's files are committed with git on the named branch in a scratch repository,
`git fast-export` of that branch is taken, and every "{fastImportBase64}" in the text body
or the JSON answer is replaced by the stream in standard base64.
"""

import argparse
import base64
import email.utils
import math
import re
import http.client
import http.server
import json
import os
import socket
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


def fast_import_base64(spec):
    """The fixture directory as a fast-import stream of one commit on spec["branch"]."""
    scratch = tempfile.mkdtemp(prefix="fake-api-git-")
    try:
        env = dict(os.environ, GIT_AUTHOR_NAME="API", GIT_AUTHOR_EMAIL="api@localhost",
                   GIT_COMMITTER_NAME="API", GIT_COMMITTER_EMAIL="api@localhost",
                   GIT_AUTHOR_DATE="2024-05-01T10:00:00Z", GIT_COMMITTER_DATE="2024-05-01T10:00:00Z")
        def git(*args):
            return subprocess.run(["git", *args], cwd=scratch, env=env, check=True,
                                  capture_output=True).stdout
        git("init", "-q")
        git("checkout", "-q", "-b", spec["branch"])
        shutil.copytree(spec["dir"], scratch, dirs_exist_ok=True)
        git("add", "-A")
        git("commit", "-q", "-m", "content")
        stream = git("fast-export", "refs/heads/" + spec["branch"])
        return base64.b64encode(stream).decode("ascii")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


HTTP_DATE = re.compile(r"\{httpDate\+(\d+)\}")


def header_value(value, base):
    value = str(value).replace("{base}", base)
    return HTTP_DATE.sub(lambda m: email.utils.formatdate(time.time() + int(m.group(1)), usegmt=True), value)


class TokenBucket:
    """The rate limit of a hosted API: `per_second` tokens a second, at most `burst` saved."""

    def __init__(self, spec):
        self.rate = float(spec["perSecond"])
        self.burst = float(spec.get("burst", spec["perSecond"]))
        self.date_form = spec.get("retryAfter", "seconds") == "date"
        self.tokens = self.burst
        self.last = time.monotonic()

    def take(self):
        """None when a token was taken, else the whole seconds until one is back."""
        now = time.monotonic()
        self.tokens = min(self.burst, self.tokens + (now - self.last) * self.rate)
        self.last = now
        if self.tokens >= 1:
            self.tokens -= 1
            return None
        return max(1, math.ceil((1 - self.tokens) / self.rate))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-api"
    # Headers and body go out in two writes; with Nagle on, the body waits for the client's
    # delayed ACK (about 40 ms), which would dwarf any latency a test sets with "delayMs".
    disable_nagle_algorithm = True
    sys_version = ""

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self):
        body = self._read_body()
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "bodyBase64": base64.b64encode(body).decode("ascii"),
            "peerPort": self.client_address[1],
        }
        srv = self.server
        with srv.lock:
            wait = srv.bucket.take() if srv.bucket else None
            if wait is not None:
                record["limited"] = True
            with open(srv.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
            if wait is not None:
                after = (email.utils.formatdate(time.time() + wait, usegmt=True)
                         if srv.bucket.date_form else str(wait))
                self._send(429, None, {"Content-Type": "text/plain", "Retry-After": after},
                           b"rate limit exceeded\n")
                return
            route = None
            for r in srv.candidates(self.command, self.path):
                if "every" in r:
                    r["seen"] = r.get("seen", 0) + 1
                    if r["seen"] % r["every"] != 0:
                        continue
                if "times" in r:
                    if r["times"] <= 0:
                        continue
                    r["times"] -= 1
                route = r
                break
        if route is None:
            self._send(599, "No Route", {"Content-Type": "text/plain"},
                       f"no route for {self.command} {self.path}\n".encode())
            return
        if route.get("drop"):
            # A connection lost mid-request, as a crashed or restarted server leaves it.
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if route.get("delayMs"):
            time.sleep(route["delayMs"] / 1000.0)
        if route.get("proxy"):
            self._forward(route["proxy"], body)
            return
        base = srv.base_url
        stream = fast_import_base64(route["fastImportFrom"]) if "fastImportFrom" in route else ""
        headers = {k: header_value(v, base) for k, v in route.get("headers", {}).items()}
        if "json" in route:
            payload = json.dumps(route["json"]).replace("{base}", base)
            payload = payload.replace("{fastImportBase64}", stream).encode()
        elif "bodyBase64" in route:
            payload = base64.b64decode(route["bodyBase64"])
        else:
            payload = route.get("body", "").replace("{base}", base)
            payload = payload.replace("{fastImportBase64}", stream).encode()
        if route.get("repeat"):
            payload = payload * int(route["repeat"])
        self._send(route.get("status", 200), route.get("reason"), headers, payload)

    def _forward(self, upstream, body):
        target = urllib.parse.urlsplit(upstream)
        conn = http.client.HTTPConnection(target.hostname, target.port, timeout=60)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("content-length", "transfer-encoding", "connection")}
        conn.request(self.command, self.path, body=body if body or self.command in ("PUT", "POST") else None,
                     headers=headers)
        answer = conn.getresponse()
        payload = answer.read()
        passed = {k: v for k, v in answer.getheaders()
                  if k.lower() not in ("content-length", "transfer-encoding", "connection", "server", "date")}
        conn.close()
        self._send(answer.status, answer.reason, passed, payload)

    def _send(self, status, reason, headers, payload):
        self.send_response_only(status, reason)
        for k, v in headers.items():
            self.send_header(k, v)
        if status not in (204, 304) and status >= 200:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if status not in (204, 304) and self.command != "HEAD":
            self.wfile.write(payload)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64  # bursts of parallel clients must not find the backlog full

    def handle_error(self, request, client_address):
        # Clients that hang up early (a cancelled or size-limited transfer) are expected.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def index_routes(server):
    """Routes by method and path, so that a script of tens of thousands of routes (a
    benchmark's whole tree) answers each request without a pass over all of them. The
    candidates of a request keep the script's order: the first that matches wins."""
    exact = {}
    wild = []
    for n, r in enumerate(server.routes):
        method = r.get("method", "GET")
        path = r.get("path")
        if path == "*":
            wild.append((n, r, method))
        else:
            exact.setdefault((method, path), []).append((n, r))

    def candidates(command, path):
        found = exact.get((command, path), []) + exact.get(("*", path), [])
        found += [(n, r) for n, r, method in wild if method in (command, "*")]
        found.sort(key=lambda item: item[0])
        return [r for _, r in found]

    server.candidates = candidates


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()

    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    server = Server(("127.0.0.1", 0), Handler)
    server.routes = script.get("routes", [])
    index_routes(server)
    server.bucket = TokenBucket(script["rateLimit"]) if "rateLimit" in script else None
    server.record_path = args.record
    server.lock = threading.Lock()
    port = server.server_address[1]
    server.base_url = f"http://127.0.0.1:{port}"
    open(args.record, "a").close()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.replace(tmp, args.port_file)
    print(f"listening {port}", flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
