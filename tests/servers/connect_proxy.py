#!/usr/bin/env python3
"""A forward proxy for tests that sends every target to the loopback address.

Usage: connect_proxy.py --state-dir D

Listens on 127.0.0.1 and ::1 (same port). Understands
  CONNECT host:port      tunnels to 127.0.0.1:port whatever the host
  GET http://host:port/p forwards to 127.0.0.1:port in origin form
Each request line it receives is appended to D/proxy.log, one per line.
When ready it prints "READY port=<port>" on stdout.
"""

import argparse
import os
import socket
import sys
import threading
import urllib.parse

lock = threading.Lock()
log_path = None


def record(line):
    with lock:
        with open(log_path, "a") as f:
            f.write(line + "\n")


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def handle(conn):
    upstream = None
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        head, rest = read_head(conn)
        if head is None:
            return
        lines = head.split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        record("%s %s" % (method, target))
        if method == "CONNECT":
            port = int(target.rsplit(":", 1)[1])
            upstream = socket.create_connection(("127.0.0.1", port))
            upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
        else:
            url = urllib.parse.urlsplit(target)
            upstream = socket.create_connection(("127.0.0.1", url.port or 80))
            upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            path = url.path or "/"
            if url.query:
                path += "?" + url.query
            kept = [l for l in lines[1:] if not l.lower().startswith("proxy-")]
            out = "\r\n".join(["%s %s %s" % (method, path, version)] + kept)
            upstream.sendall(out.encode("latin-1") + b"\r\n\r\n" + rest)
        t = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
        t.start()
        pump(conn, upstream)
        t.join()
    except (OSError, ValueError, IndexError):
        pass
    finally:
        conn.close()
        if upstream is not None:
            upstream.close()


def accept_loop(sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def main():
    global log_path
    parser = argparse.ArgumentParser()
    parser.add_argument("--state-dir", required=True)
    opts = parser.parse_args()
    log_path = os.path.join(opts.state_dir, "proxy.log")
    open(log_path, "w").close()

    for _ in range(50):
        v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        v4.bind(("127.0.0.1", 0))
        port = v4.getsockname()[1]
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            v6.bind(("::1", port))
            break
        except OSError:
            v4.close()
            v6.close()
    else:
        raise RuntimeError("no free port on both 127.0.0.1 and ::1")
    for s in (v4, v6):
        s.listen(64)
        threading.Thread(target=accept_loop, args=(s,), daemon=True).start()
    print("READY port=%d" % port, flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
