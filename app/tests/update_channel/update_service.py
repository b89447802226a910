#!/usr/bin/python3
"""A loopback HTTPS update service for the tests, answering from files in its folder.

usage: update_service.py FOLDER CERT KEY
Prints "port N" once it listens on 127.0.0.1 (port chosen by the system).
- GET /v1/updates/...: the first "check-N" file (then removed) if there is one, else "check"; its
  first line is the status, the rest the body. Each request path and Accept are appended to "requests".
- GET /v1/artifacts/...: "artifact-status" (default 200) and the bytes of "artifact". While
  "hold" exists the answer waits; "artifact-started" is written first.
"""
import http.server
import os
import ssl
import sys
import threading
import time

folder, cert, key = sys.argv[1:4]
lock = threading.Lock()


def path(name):
    return os.path.join(folder, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, kind):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass  # a client that refuses an answer too large hangs up before its end

    def do_GET(self):
        with lock:
            with open(path("requests"), "a") as log:
                log.write(self.path + " " + self.headers.get("Accept", "") + "\n")
        if self.path.startswith("/v1/updates/"):
            with lock:
                queued = sorted(n for n in os.listdir(folder) if n.startswith("check-"))
                name = queued[0] if queued else "check"
                with open(path(name), "rb") as f:
                    status, _, body = f.read().partition(b"\n")
                if queued:
                    os.remove(path(name))
            self.answer(int(status), body, "application/json")
        elif self.path.startswith("/v1/artifacts/"):
            if os.path.exists(path("hold")):
                open(path("artifact-started"), "w").close()
                while os.path.exists(path("hold")):
                    time.sleep(0.01)
            status = 200
            if os.path.exists(path("artifact-status")):
                with open(path("artifact-status")) as f:
                    status = int(f.read())
            with open(path("artifact"), "rb") as f:
                body = f.read()
            self.answer(status, body if status == 200 else b"", "application/octet-stream")
        else:
            self.answer(404, b"", "text/plain")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
