#!/usr/bin/env python3
"""A loopback HTTPS server for model-download tests: serve_dir's files under a few behaviours.

Usage: https_model_server.py CERT KEY SERVE_DIR REQUEST_LOG
Prints the port it listens on (port 0 picks one) as its first line, then serves until killed.
"""
import http.server
import os
import ssl
import sys
import time

CERT, KEY, SERVE_DIR, REQUEST_LOG = sys.argv[1:5]
CHUNK = 64 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def body_of(self, name):
        with open(os.path.join(SERVE_DIR, os.path.basename(name)), 'rb') as f:
            return f.read()

    def send_body(self, data, length=True, status=200):
        self.send_response(status)
        self.send_header('Content-Type', 'application/octet-stream')
        if length:
            self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        return data

    def do_GET(self):
        with open(REQUEST_LOG, 'a') as log:
            log.write(self.path + '\n')
        parts = self.path.strip('/').split('/')
        kind, rest = parts[0], parts[1:]
        try:
            if kind == 'files':
                self.wfile.write(self.send_body(self.body_of(rest[0])))
            elif kind == 'nolength':
                self.wfile.write(self.send_body(self.body_of(rest[0]), length=False))
            elif kind == 'truncated':
                data = self.send_body(self.body_of(rest[0]))
                self.wfile.write(data[:len(data) // 2])
            elif kind in ('stall', 'drip'):
                # stall: one chunk, then nothing until the client leaves; drip: small pieces slowly.
                data = self.send_body(self.body_of(rest[0]))
                step = CHUNK if kind == 'stall' else 8192
                self.wfile.write(data[:step])
                self.wfile.flush()
                if kind == 'stall':
                    time.sleep(3600)
                for at in range(step, len(data), step):
                    time.sleep(0.02)
                    self.wfile.write(data[at:at + step])
                    self.wfile.flush()
            elif kind == 'status':
                code = int(rest[0])
                self.wfile.write(self.send_body(b'' if code == 204 else b'x', length=code != 204, status=code))
            elif kind == 'to-http':
                self.redirect('http://127.0.0.1:%d/files/%s' % (self.server.server_address[1], rest[0]))
            elif kind == 'hop':
                left = int(rest[0])
                self.redirect('/files/%s' % rest[1] if left == 0 else '/hop/%d/%s' % (left - 1, rest[1]))
            else:
                self.wfile.write(self.send_body(b'no such route', status=404))
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header('Location', location)
        self.send_header('Content-Length', '0')
        self.end_headers()


def main():
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
