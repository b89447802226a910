#!/usr/bin/env python3
"""Loopback HTTPS fake of the OAuth providers for tests: the authorization endpoints (answering
with a redirect to the client's loopback listener), the token endpoints (checking PKCE, the
redirect URI and the form pairs in their order), Microsoft Graph and Google Calendar (checking
Bearer and Prefer, answering 401 once when asked) and Google's revocation endpoint.

Usage: provider_fake.py CERT KEY CONFIG.json LOG.jsonl; prints the port, then serves.
CONFIG keys: "scope" (granted), "graph_401_once" (bool), "no_refresh" (a sign-in without a
refresh token), "redirect_state" (the state the redirect carries instead of the asked one),
"drip_calendars" (Graph's calendar list dripped a byte every quarter second, a minute long). Every
request is logged as one JSON line.
"""
import base64
import hashlib
import http.server
import json
import ssl
import sys
import threading
import time
import urllib.parse

CERT, KEY, CONFIG, LOG = sys.argv[1:5]
lock = threading.Lock()
state = {"codes": {}, "graph_401_sent": False, "access": {}}


def config():
    with open(CONFIG) as f:
        return json.load(f)


def log(entry):
    with lock, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def challenge_of(verifier):
    digest = hashlib.sha256(verifier.encode()).digest()
    return base64.urlsafe_b64encode(digest).decode().rstrip("=")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def drip(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(0.25)
        except OSError:
            pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        log({"method": "GET", "path": url.path, "query": query,
             "authorization": self.headers.get("authorization"), "prefer": self.headers.get("Prefer")})
        if url.path in ("/o/oauth2/v2/auth", "/common/oauth2/v2.0/authorize"):
            pairs = dict(query)
            code = "code-" + pairs["state"][:4]
            with lock:
                state["codes"][code] = pairs
            target = pairs["redirect_uri"] + "/?" + urllib.parse.urlencode(
                {"state": config().get("redirect_state", pairs["state"]), "code": code})
            return self.reply(302, b"", {"Location": target})
        provider = "microsoft" if url.path.startswith("/v1.0/") else "google"
        token = (self.headers.get("authorization") or "").removeprefix("Bearer ")
        with lock:
            known = state["access"].get(token)
        if known != provider:
            return self.reply(401, {"error": "invalid token"})
        if provider == "microsoft":
            with lock:
                first = config().get("graph_401_once") and not state["graph_401_sent"]
                state["graph_401_sent"] = state["graph_401_sent"] or first
            if first:
                return self.reply(401, {"error": "expired"})
            if url.path == "/v1.0/me/calendars" and config().get("drip_calendars"):
                return self.drip(b'{"value": []}'.ljust(240))
            if url.path == "/v1.0/me/calendars":
                return self.reply(200, {"value": [{"id": "AAMk=a/b", "name": "Calendar"}, {"id": "plain"}]})
            if self.headers.get("Prefer") != 'outlook.timezone="UTC"':
                return self.reply(400, {"error": "no Prefer"})
            if [k for k, _ in query] != ["startDateTime", "endDateTime", "$orderby", "$top"]:
                return self.reply(400, {"error": "pairs"})
            return self.reply(200, {"value": [{
                "subject": "Graph review", "start": {"dateTime": "2026-01-05T08:00:00.0000000"},
                "end": {"dateTime": "2026-01-05T09:00:00.0000000"},
                "attendees": [{"type": "required", "emailAddress": {"name": "Dee", "address": "dee@example.com"}},
                              {"type": "resource", "emailAddress": {"name": "Room"}}],
                "onlineMeeting": {"joinUrl": "https://teams.microsoft.com/l/meetup-join/x"}}]})
        if url.path == "/calendar/v3/users/me/calendarList":
            return self.reply(200, {"items": [{"id": "me@example.com", "summary": "Me", "summaryOverride": "Mine"}]})
        return self.reply(200, {"items": []})

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        pairs = urllib.parse.parse_qsl(self.rfile.read(length).decode(), keep_blank_values=True)
        log({"method": "POST", "path": url.path, "names": [k for k, _ in pairs],
             "authorization": self.headers.get("authorization"),
             "token": dict(pairs).get("token")})
        form = dict(pairs)
        provider = "google" if url.path in ("/token", "/revoke") else "microsoft"
        if url.path == "/revoke":
            return self.reply(200, {})
        if url.path not in ("/token", "/common/oauth2/v2.0/token"):
            return self.reply(404)
        if form.get("grant_type") == "authorization_code":
            if [k for k, _ in pairs] != ["grant_type", "code", "client_id", "code_verifier", "redirect_uri"]:
                return self.reply(400, {"error": "pairs"})
            with lock:
                asked = state["codes"].pop(form["code"], None)
            if (not asked or asked["client_id"] != form["client_id"] or asked["redirect_uri"] != form["redirect_uri"]
                    or asked["code_challenge_method"] != "S256"
                    or challenge_of(form["code_verifier"]) != asked["code_challenge"]):
                return self.reply(400, {"error": "invalid_grant"})
            access = provider + "-access-1"
            with lock:
                state["access"][access] = provider
            reply = {"access_token": access, "refresh_token": provider + "-refresh-1",
                     "scope": config()["scope"], "expires_in": 3600, "token_type": "Bearer"}
            if config().get("no_refresh"):
                del reply["refresh_token"]
            return self.reply(200, reply)
        if form.get("grant_type") == "refresh_token":
            if [k for k, _ in pairs] != ["grant_type", "refresh_token", "client_id"]:
                return self.reply(400, {"error": "pairs"})
            if form["refresh_token"] != provider + "-refresh-1":
                return self.reply(400, {"error": "invalid_grant"})
            access = provider + "-access-2"
            with lock:
                state["access"][access] = provider
            return self.reply(200, {"access_token": access, "scope": "something else"})
        return self.reply(400, {"error": "unsupported_grant_type"})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
