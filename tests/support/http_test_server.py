#!/usr/bin/env python3
"""Loopback HTTP test server: answers as a web server and as a proxy with scripted answers.

Binds 127.0.0.1 (::1 with --ipv6) on a free port and prints "PORT <n>". With --tls CERT KEY
every connection is served over TLS, ending with close_notify unless the answer says "cut".
Commands come on standard input, one
JSON object per line, each answered with one line on standard output:
  {"cmd": "queue", "answers": [A, ...]}  answers for the next connections, in order -> ok
  {"cmd": "default", "answer": A}        answer once the queue is empty -> ok
  {"cmd": "requests"}                    JSON list of the hex bytes of every request so far
  {"cmd": "clear"}                       forget the recorded requests -> ok
An answer A is one of:
  {"raw": HEX}                     send these bytes, then close (a short body is a cut body);
                                   with "step": N and "pause": MS, in writes of N bytes, MS
                                   milliseconds apart
  {"hang": true}                   read the request, never answer, wait for the client to close
  {"auth": TEXT, "ok": A, "deny": A}  A "ok" when the request carries "Proxy-Authorization: TEXT"
  {"generate": N, "framing": "length"|"chunked"|"close"}  a 200 answer with N bytes of body
  {"connect": HEX, "then": A}      as a proxy: answer the CONNECT request with these bytes;
                                   with a 2xx, TLS inside the tunnel and A to the request there
Any answer may add "cut": true: over TLS the connection then ends without close_notify; or
"keep": true: the connection stays open, and the next request on it takes the next answer.
  {"cmd": "connections"}                 the number of connections accepted so far
The request inside a tunnel is recorded after its CONNECT.
End of standard input stops the server.
"""
import argparse
import json
import socket
import ssl
import sys
import threading
import time

lock = threading.Lock()
queue = []
default = {"raw": b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n".hex()}
recorded = []
accepted = 0


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        part = conn.recv(65536)
        if not part:
            break
        data += part
    return data


def send_generated(conn, n, framing):
    head = b"HTTP/1.1 200 OK\r\n"
    if framing == "length":
        head += b"Content-Length: %d\r\n" % n
    elif framing == "chunked":
        head += b"Transfer-Encoding: chunked\r\n"
    conn.sendall(head + b"\r\n")
    block = bytes(range(256)) * 256
    left = n
    while left > 0:
        part = block[: min(left, len(block))]
        if framing == "chunked":
            conn.sendall(b"%x\r\n" % len(part) + part + b"\r\n")
        else:
            conn.sendall(part)
        left -= len(part)
    if framing == "chunked":
        conn.sendall(b"0\r\n\r\n")


def answer(conn, request, a):
    if "auth" in a:
        wanted = b"\r\nProxy-Authorization: " + a["auth"].encode() + b"\r\n"
        return answer(conn, request, a["ok"] if wanted in request else a["deny"])
    if a.get("hang"):
        while conn.recv(65536):
            pass
        return
    if "generate" in a:
        send_generated(conn, int(a["generate"]), a.get("framing", "length"))
        return
    data = bytes.fromhex(a["raw"])
    step = int(a.get("step", 0)) or len(data) or 1
    for at in range(0, len(data), step):
        if at > 0:
            time.sleep(a.get("pause", 0) / 1000)
        conn.sendall(data[at:at + step])


def next_answer(request):
    with lock:
        recorded.append(request)
        return queue.pop(0) if queue else default


def serve(conn, tls):
    try:
        with conn:
            if tls:
                conn = tls.wrap_socket(conn, server_side=True)
            request = read_request(conn)
            a = next_answer(request)
            if "connect" in a:
                reply = bytes.fromhex(a["connect"])
                conn.sendall(reply)
                if not reply.startswith(b"HTTP/1.1 2"):
                    return
                conn = TUNNEL_TLS.wrap_socket(conn, server_side=True)
                request = read_request(conn)
                with lock:
                    recorded.append(request)  # answered by "then", not from the queue
                a = a["then"]
            answer(conn, request, a)
            while a.get("keep"):
                request = read_request(conn)
                if not request:
                    return
                a = next_answer(request)
                answer(conn, request, a)
            end(conn, a)
    except (OSError, ValueError):
        pass


def end(conn, a):
    """close_notify (over TLS), unless the answer is to be cut; then the socket is closed."""
    if isinstance(conn, ssl.SSLSocket):
        if a.get("cut"):
            conn.shutdown(socket.SHUT_RDWR)  # drops the TLS layer: no close_notify
            return
        conn.settimeout(5)
        conn = conn.unwrap()
    conn.shutdown(socket.SHUT_WR)


def accept_loop(listener, tls):
    while True:
        conn, _ = listener.accept()
        with lock:
            global accepted
            accepted += 1
        threading.Thread(target=serve, args=(conn, tls), daemon=True).start()


TUNNEL_TLS = None  # the server context inside CONNECT tunnels


def main():
    global default, TUNNEL_TLS
    ap = argparse.ArgumentParser()
    ap.add_argument("--ipv6", action="store_true")
    ap.add_argument("--tls", nargs=2)
    ap.add_argument("--tunnel-tls", nargs=2, help="certificate and key inside CONNECT tunnels")
    opts = ap.parse_args()
    tls = None
    for files, which in ((opts.tls, "direct"), (opts.tunnel_tls, "tunnel")):
        if files:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*files)
            if which == "direct":
                tls = ctx
            else:
                TUNNEL_TLS = ctx
    family = socket.AF_INET6 if opts.ipv6 else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.bind(("::1" if opts.ipv6 else "127.0.0.1", 0))
    listener.listen(64)
    threading.Thread(target=accept_loop, args=(listener, tls), daemon=True).start()
    print("PORT %d" % listener.getsockname()[1], flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        with lock:
            if cmd["cmd"] == "queue":
                queue.extend(cmd["answers"])
                reply = "ok"
            elif cmd["cmd"] == "default":
                default = cmd["answer"]
                reply = "ok"
            elif cmd["cmd"] == "requests":
                reply = json.dumps([r.hex() for r in recorded])
            elif cmd["cmd"] == "connections":
                reply = str(accepted)
            elif cmd["cmd"] == "clear":
                recorded.clear()
                reply = "ok"
            else:
                reply = "error"
        print(reply, flush=True)


if __name__ == "__main__":
    main()
