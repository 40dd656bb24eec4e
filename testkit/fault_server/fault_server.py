#!/usr/bin/env python3
"""Scripted HTTPS fault server on loopback, for tests.

    fault_server.py --script rules.json --cert server.pem --key server.key --log requests.jsonl
                    [--rcvbuf BYTES]

--rcvbuf sets the receive buffer of every connection (a small one makes a
client's send queue fill up while the server reads slowly).

Prints "PORT <n>" on its first line once it listens on 127.0.0.1:<n>.

The script is read again for every request, so a test may rewrite it between
requests. It maps a request path to a list of steps; the n-th request for a
path uses step n (the last step repeats). A path missing from the script gets
404. Fields of a step (all optional):

  status          status code (200)
  reason          reason phrase ("Fault")
  headers         list of [name, value] (or an object); values may hold any byte below 0x100
  body            text body (latin-1)            | body_file  path of a file
  body_repeat     [byte, count]: count copies of one byte
  range           true: honour "Range: bytes=N-" with 206 and a correct Content-Range
  content_length  "auto" (default), "none" (omitted, body ends with the connection), or a number
  chunked         true: chunked transfer coding (no Content-Length)
  head_delay_ms   silence before the status line
  head_gate       a file path: send nothing of the response until that file exists
  truncate_after  close the connection after this many body bytes
  stall_after     after this many body bytes, go silent for stall_ms, then close
  stall_ms        (default 60000)
  drip            [bytes, interval_ms]: send the body in pieces with a pause between
  endless         true: send the body's bytes again and again until the client leaves
  after_body      [text, delay_ms] or [text, delay_ms, sent_path]: once the response is
                  complete and the client has had delay_ms to take it, send text (latin-1)
                  on the kept connection, where the next response would start; then
                  create the file sent_path, when given, for a test to wait on

  body_gate       a file path: read nothing of a POST or PUT body until that file exists
  read_pace       [bytes, interval_ms]: read the request body in pieces with a pause between

POST and PUT bodies are read whole (Content-Length or chunked) before the step
plays; a body that ends early is logged with "complete": false.

Every request is appended to the log as one JSON object a line:
  {"method","path","range","if_range","index","time","headers":{lower-case name: value},
   "body_length","body_sha256","complete","body" (the body as latin-1 text, first 64 KiB)}
"""
import hashlib
import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = None
lock = threading.Lock()
counts = {}


def load_script():
    try:
        with open(args.script, "rb") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def wait_for_gate(gate):
    """Waits until the file `gate` exists (at most 300 s); none: no wait."""
    if not gate:
        return
    # The test opens the gate once it has seen what it needs on its side.
    deadline = time.monotonic() + 300
    while not os.path.exists(gate) and time.monotonic() < deadline:
        time.sleep(0.01)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.answer()

    def do_HEAD(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def do_PUT(self):
        self.answer()

    def read_request_body(self, step):
        """Reads the request body; gives (bytes, complete)."""
        data = bytearray()
        wait_for_gate(step.get("body_gate"))
        pace = step.get("read_pace")
        piece = pace[0] if pace else 65536
        pause = pace[1] / 1000.0 if pace else 0
        try:
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        self.rfile.readline()
                        return bytes(data), True
                    chunk = self.rfile.read(size)
                    data += chunk
                    self.rfile.readline()
                    if len(chunk) < size:
                        return bytes(data), False
            length = int(self.headers.get("Content-Length", "0"))
            while len(data) < length:
                chunk = self.rfile.read(min(piece, length - len(data)))
                if not chunk:
                    return bytes(data), False
                data += chunk
                if pause and len(data) < length:
                    time.sleep(pause)
            return bytes(data), True
        except (OSError, ValueError, ssl.SSLError):
            return bytes(data), False

    def answer(self):
        path = self.path
        body_fields = {}
        if self.command in ("POST", "PUT"):
            with lock:
                ahead = counts.get(path, 0)
            coming = load_script().get(path) or [{}]
            body, complete = self.read_request_body(coming[min(ahead, len(coming) - 1)])
            body_fields = {"body_length": len(body), "body_sha256": hashlib.sha256(body).hexdigest(),
                           "complete": complete, "body": body[:65536].decode("latin-1")}
            if not complete:
                self.close_connection = True
        with lock:
            index = counts.get(path, 0)
            counts[path] = index + 1
            with open(args.log, "a") as log:
                log.write(json.dumps({
                    "method": self.command, "path": path,
                    "range": self.headers.get("Range"), "if_range": self.headers.get("If-Range"),
                    "index": index, "time": time.monotonic(),
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    **body_fields,
                }) + "\n")
        steps = load_script().get(path)
        if not steps:
            step = {"status": 404, "reason": "Not Found", "body": "not found"}
        else:
            step = steps[min(index, len(steps) - 1)]
        try:
            self.play(step)
        except (OSError, ssl.SSLError):
            self.close_connection = True
        except Exception:
            import traceback
            traceback.print_exc()
            sys.stdout.flush()
            self.close_connection = True

    def play(self, step):
        # The request is in the log: a test may act on it before it is answered.
        wait_for_gate(step.get("head_gate"))
        time.sleep(step.get("head_delay_ms", 0) / 1000.0)
        body = b""
        if "body" in step:
            body = step["body"].encode("latin-1")
        elif "body_file" in step:
            with open(step["body_file"], "rb") as f:
                body = f.read()
        elif "body_repeat" in step:
            byte, count = step["body_repeat"]
            body = bytes([byte]) * count
        status = step.get("status", 200)
        reason = step.get("reason", "Fault")
        headers = step.get("headers", [])
        headers = list(headers.items()) if isinstance(headers, dict) else [tuple(h) for h in headers]
        if step.get("range"):
            rng = self.headers.get("Range")
            if rng and rng.startswith("bytes=") and rng.endswith("-"):
                start = int(rng[6:-1])
                total = len(body)
                if start >= total:
                    status, reason, body = 416, "Range Not Satisfiable", b""
                    headers.append(("Content-Range", "bytes */%d" % total))
                else:
                    status, reason = 206, "Partial Content"
                    headers.append(("Content-Range", "bytes %d-%d/%d" % (start, total - 1, total)))
                    body = body[start:]
        chunked = step.get("chunked", False)
        endless = step.get("endless", False)
        length = step.get("content_length", "auto")
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        for name, value in headers:
            head += "%s: %s\r\n" % (name, value)
        if chunked or (endless and length == "auto"):
            head += "Transfer-Encoding: chunked\r\n"
            chunked = True
        elif length == "auto":
            head += "Content-Length: %d\r\n" % len(body)
        elif length != "none":
            head += "Content-Length: %d\r\n" % int(length)
        if length == "none" and not chunked:
            head += "Connection: close\r\n"
            self.close_connection = True
        head += "\r\n"
        self.wfile.write(head.encode("latin-1"))
        if self.command == "HEAD":
            self.wfile.flush()
            return
        self.send_body(step, body, chunked, endless)
        after = step.get("after_body")
        if after and not self.close_connection:
            time.sleep(after[1] / 1000.0)
            self.wfile.write(after[0].encode("latin-1"))
            self.wfile.flush()
            if len(after) > 2:
                open(after[2], "w").close()

    def send_body(self, step, body, chunked, endless):
        truncate = step.get("truncate_after")
        stall = step.get("stall_after")
        drip = step.get("drip")
        piece = drip[0] if drip else 65536
        pause = drip[1] / 1000.0 if drip else 0
        sent = 0

        def emit(data):
            if chunked:
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
            else:
                self.wfile.write(data)
            self.wfile.flush()

        while True:
            pos = 0
            while pos < len(body):
                n = min(piece, len(body) - pos)
                if truncate is not None:
                    n = min(n, truncate - sent)
                if stall is not None and sent < stall:
                    n = min(n, stall - sent)
                if n > 0:
                    emit(body[pos:pos + n])
                    pos += n
                    sent += n
                if truncate is not None and sent >= truncate:
                    self.close_connection = True
                    return
                if stall is not None and sent >= stall:
                    time.sleep(step.get("stall_ms", 60000) / 1000.0)
                    self.close_connection = True
                    return
                if pause:
                    time.sleep(pause)
            if not endless or not body:
                break
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        # Set before listening, so that every connection takes it from the start.
        if args.rcvbuf:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
        super().server_bind()

    def get_request(self):
        sock, addr = super().get_request()
        # The handshake runs on the request's own thread, at its first read.
        return self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # clients that refuse our certificate or leave early are expected


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--script", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--rcvbuf", type=int, default=0)
    args = p.parse_args()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    tls.set_alpn_protocols(["http/1.1"])
    server = Server(("127.0.0.1", args.port), Handler)
    server.tls = tls
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
