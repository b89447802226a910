#!/usr/bin/env python3
"""Starts the agent-access server the way an agent tool would from what Kelvanto wrote, and talks to it.

usage: configured_server.py toml <config.toml> | json <mcp object text> | argv <file of NUL-separated arguments>
Reads the server's command line with a parser of its own (tomllib, json), sends initialize and one
tools/call, and prints {"argv": [...], "replies": [...]} as JSON.
"""
import json
import subprocess
import sys
import tomllib


def command_line(kind, source):
    if kind == "toml":
        with open(source, "rb") as f:
            server = tomllib.load(f)["mcp_servers"]["kelvanto"]
        return [server["command"], *server["args"]]
    if kind == "json":
        server = json.loads(source)
        return [server["command"], *server["args"]]
    with open(source, "rb") as f:
        return [a.decode() for a in f.read().split(b"\0") if a]


def main():
    argv = command_line(sys.argv[1], sys.argv[2])
    requests = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "probe"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
         "params": {"name": "get_kelvanto_capabilities", "arguments": {}}},
    ]
    text = "".join(json.dumps(r) + "\n" for r in requests)
    done = subprocess.run(argv, input=text.encode(), capture_output=True, timeout=120)
    replies = [json.loads(line) for line in done.stdout.decode().splitlines() if line.strip()]
    print(json.dumps({"argv": argv, "replies": replies}))


main()
