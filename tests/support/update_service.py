#!/usr/bin/env python3
"""A local stand-in for the update service and the package server, for tests.

Command line:
    update_service.py --routes FILE [--record FILE] [--port N] [--exit-with-stdin]

It listens on 127.0.0.1 (port N, default 0 = a free one) and prints the port it took as the first line of its
standard output, then serves until it is killed.

--routes FILE   a JSON object mapping a request path (without the query) to how to answer it. The file is read
                anew for every request, so a test changes the answers by rewriting it. A path that is not listed
                gets 404. Each answer is an object with these members, all optional:
                  "status":       the status code (default 200)
                  "headers":      an object of extra response headers
                  "content_type": the Content-Type header (default: application/json; charset=utf-8 for "json",
                                  else application/octet-stream)
                  the body, one of:
                    "json":        any JSON value, sent in its compact form as UTF-8
                    "text":        a text, sent as UTF-8
                    "base64":      bytes, base64-encoded
                    "file":        the path of a file whose bytes are sent
                    "size":        that many bytes of a fixed pattern
                  "length":       "exact" (default), "none" (no Content-Length; the connection closes after the
                                  body), a number to announce instead of the true length, any other text to send
                                  as the field's value as written ("100, 100"), or a list of values, each sent
                                  as a Content-Length field of its own
                  "chunked":      true to send the body in chunked transfer encoding
                  "break_after":  send only this many bytes of the body, then drop the connection
                  "hang":         "headers" (read the request, never answer) or "body" (send the headers, then
                                  no byte more); the connection stays open until the client goes or the service ends
                  "delay_ms":     wait this long before answering
                  "piece":        send the body in pieces of this many bytes ...
                  "piece_delay_ms": ... with this pause after each piece
--exit-with-stdin  end when standard input reaches its end (a test that starts the service with a pipe on its
                standard input thus never leaves it behind, even when the test dies)
--record FILE   every request is appended as one JSON line:
                  {"method", "path" (with the query), "headers" (object), "body" (text, UTF-8 with
                  replacement), "body_base64"}
"""

import argparse
import base64
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATTERN = bytes(range(256)) * 4096  # 1 MiB


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes_file = None
    record_file = None
    record_lock = threading.Lock()

    def log_message(self, format, *args):  # quiet
        pass

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def do_PUT(self):
        self.answer()

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def record(self, body):
        if not self.record_file:
            return
        line = json.dumps({
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "body_base64": base64.b64encode(body).decode("ascii"),
        }, ensure_ascii=False)
        with self.record_lock:
            with open(self.record_file, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def route(self):
        with open(self.routes_file, encoding="utf-8") as f:
            routes = json.load(f)
        return routes.get(self.path.split("?", 1)[0])

    def hang(self):
        # Keep the connection open, doing nothing, until the client closes it.
        self.close_connection = True
        try:
            self.connection.settimeout(None)
            while self.connection.recv(65536):
                pass
        except OSError:
            pass

    def answer(self):
        body_in = self.read_body()
        self.record(body_in)
        spec = self.route()
        if spec is None:
            spec = {"status": 404, "text": "not found", "content_type": "text/plain"}
        if spec.get("delay_ms"):
            time.sleep(spec["delay_ms"] / 1000)
        if spec.get("hang") == "headers":
            return self.hang()

        content_type = spec.get("content_type")
        if "json" in spec:
            body = json.dumps(spec["json"], ensure_ascii=False, separators=(",", ":")).encode("utf-8")
            content_type = content_type or "application/json; charset=utf-8"
        elif "text" in spec:
            body = spec["text"].encode("utf-8")
        elif "base64" in spec:
            body = base64.b64decode(spec["base64"])
        elif "file" in spec:
            with open(spec["file"], "rb") as f:
                body = f.read()
        else:
            size = spec.get("size", 0)
            body = (PATTERN * (size // len(PATTERN) + 1))[:size]
        content_type = content_type or "application/octet-stream"

        self.send_response(spec.get("status", 200))
        self.send_header("Content-Type", content_type)
        length = spec.get("length", "exact")
        chunked = spec.get("chunked", False)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif length == "exact":
            self.send_header("Content-Length", str(len(body)))
        elif length == "none":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            for value in length if isinstance(length, list) else [length]:
                self.send_header("Content-Length", str(int(value)) if isinstance(value, (int, float)) else value)
        for name, value in spec.get("headers", {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()

        if spec.get("hang") == "body":
            return self.hang()

        limit = spec.get("break_after")
        if limit is not None:
            body = body[:limit]
        piece = spec.get("piece") or len(body) or 1
        pause = spec.get("piece_delay_ms", 0) / 1000
        try:
            for start in range(0, len(body), piece):
                part = body[start:start + piece]
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                else:
                    self.wfile.write(part)
                self.wfile.flush()
                if pause:
                    time.sleep(pause)
            if limit is not None:
                # Drop the connection in the middle of the body.
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            if isinstance(length, (int, float)) and int(length) != len(body):
                self.close_connection = True
        except OSError:
            self.close_connection = True


def main():
    parser = argparse.ArgumentParser(description="local update service for tests")
    parser.add_argument("--routes", required=True)
    parser.add_argument("--record")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--exit-with-stdin", action="store_true")
    args = parser.parse_args()
    Handler.routes_file = args.routes
    Handler.record_file = args.record
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print(server.server_address[1], flush=True)
    if args.exit_with_stdin:
        def watch():
            while sys.stdin.buffer.read(65536):
                pass
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
