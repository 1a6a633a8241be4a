#!/usr/bin/python3
"""A faulty hop between a client (or a reverse proxy) and a storage server.

Every connection carries one request: it is read whole, sent to the backend
over a connection of its own, and the backend's whole answer is read. Then,
by the mode in force, the answer is passed on, or thrown away and the
connection closed without a reply, as when the reply of a stored write is
lost on the way back (a reverse proxy in front of this hop then sends the
request again). The hop can also strip the write conditions (If-Match,
If-None-Match) of every request, as a caching or rewriting proxy might.

Control (requests on the hop itself, never forwarded):
  PUT /_hop/mode with a JSON object:
    {"lose": [{"method": "PUT", "suffix": "manifest.json", "contains": "", "count": 1}],
     "hide": [{"method": "GET", "suffix": "manifest.json", "count": 2}],
     "strip_conditions": true}
  ("hide": answered 404 without asking the backend, as a stale cache would)
  GET /_hop/stats answers {"lost": n, "stripped": n, "hidden": n, "requests": n,
  "bytes": request bytes with headers, "puts": n, "put_bytes": PUT bodies,
  "record_put_bytes": ..., "manifest_put_bytes": ...}.

Usage: sync_lossy_proxy.py --backend-port N [--ports K]
It listens on K (default 1) free ports on 127.0.0.1 and prints
"PORTS p1 p2 ..." once ready.
"""

import argparse
import json
import socket
import sys
import threading

CONDITIONS = (b"if-match", b"if-none-match")


class State:
    def __init__(self, backend_port):
        self.backend_port = backend_port
        self.lock = threading.Lock()
        self.lose = []
        self.hide = []
        self.strip = False
        self.stats = {"lost": 0, "stripped": 0, "hidden": 0, "requests": 0,
                      "bytes": 0, "put_bytes": 0, "record_put_bytes": 0, "manifest_put_bytes": 0, "puts": 0}


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    length = 0
    expect = False
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
        if name.strip().lower() == b"expect" and value.strip().lower() == b"100-continue":
            expect = True
    if expect and len(rest) < length:
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return lines, rest[:length]


def respond(conn, status, body):
    conn.sendall(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n%s" % (status, len(body), body))


def control(state, conn, method, path, body):
    with state.lock:
        if method == "PUT" and path == "/_hop/mode":
            mode = json.loads(body or b"{}")
            state.lose = [dict(r) for r in mode.get("lose", [])]
            state.hide = [dict(r) for r in mode.get("hide", [])]
            state.strip = bool(mode.get("strip_conditions"))
            return respond(conn, 204, b"")
        if method == "GET" and path == "/_hop/stats":
            return respond(conn, 200, json.dumps(state.stats).encode())
    respond(conn, 404, b"{}")


def handle(state, conn):
    try:
        got = read_request(conn)
        if got is None:
            return
        lines, body = got
        method, path, _ = lines[0].decode("latin-1").split(" ", 2)
        if path.startswith("/_hop/"):
            return control(state, conn, method, path, body)
        def matches(rules):
            bare = path.split("?", 1)[0]
            for rule in rules:
                if rule.get("count", 0) > 0 and rule.get("method", method) == method and \
                        bare.endswith(rule.get("suffix", "")) and rule.get("contains", "") in bare:
                    rule["count"] -= 1
                    return True
            return False

        with state.lock:
            state.stats["requests"] += 1
            state.stats["bytes"] += sum(len(l) + 2 for l in lines) + 2 + len(body)
            if method == "PUT":
                state.stats["puts"] += 1
                state.stats["put_bytes"] += len(body)
                if "/records/" in path:
                    state.stats["record_put_bytes"] += len(body)
                elif path.split("?", 1)[0].endswith("/manifest.json"):
                    state.stats["manifest_put_bytes"] += len(body)
            strip = state.strip
            lose = matches(state.lose)
            hide = matches(state.hide)
            if hide:
                state.stats["hidden"] += 1
        if hide:
            # A stale cache: the object is not there.
            return respond(conn, 404, b"")
        headers = []
        for line in lines[1:]:
            name = line.partition(b":")[0].strip().lower()
            if name in (b"connection", b"keep-alive", b"proxy-connection", b"expect"):
                continue
            if strip and name in CONDITIONS:
                with state.lock:
                    state.stats["stripped"] += 1
                continue
            headers.append(line)
        headers.append(b"Connection: close")
        request = b"\r\n".join([lines[0]] + headers) + b"\r\n\r\n" + body
        upstream = socket.create_connection(("127.0.0.1", state.backend_port))
        try:
            upstream.sendall(request)
            reply = b""
            while True:
                chunk = upstream.recv(65536)
                if not chunk:
                    break
                reply += chunk
        finally:
            upstream.close()
        if lose:
            # The backend has done the work; its answer never arrives.
            with state.lock:
                state.stats["lost"] += 1
            return
        conn.sendall(reply)
    except (OSError, ValueError):
        pass
    finally:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


def serve(state, sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=handle, args=(state, conn), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--backend-port", type=int, required=True)
    p.add_argument("--ports", type=int, default=1)
    args = p.parse_args()
    state = State(args.backend_port)
    socks = []
    for _ in range(args.ports):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(64)
        socks.append(s)
    for s in socks[1:]:
        threading.Thread(target=serve, args=(state, s), daemon=True).start()
    print("PORTS " + " ".join(str(s.getsockname()[1]) for s in socks), flush=True)
    serve(state, socks[0])


if __name__ == "__main__":
    sys.exit(main())
