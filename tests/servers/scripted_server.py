#!/usr/bin/env python3
"""A loopback HTTPS and HTTP server that misbehaves on request, for tests.

Usage: scripted_server.py --cert C --key K --state-dir D

It listens on 127.0.0.1 and ::1 (same port on both) with four listeners:
  https      TLS, HTTP/1.1 with keep-alive, the routes below
  http       the same routes without TLS
  mute       accepts TCP connections and never sends or reads a byte
  blackhole  a listener whose accept queue is kept full, so a new
             connection attempt never completes
When ready it prints one line on stdout:
  READY https=<port> http=<port> mute=<port> blackhole=<port>

Routes (GET):
  /ok                     200 "hello\\n"
  /echo-headers           200, the request's header fields, "Name: value" lines
  /redirect/<n>           302 to /redirect/<n-1>; /redirect/0 answers 200 "arrived\\n"
  /goto?to=<url>          302 to <url> (percent-decoded)
  /status/<code>?body=<t> <code> with body <t> (and &retry_after=<v>: a
                          Retry-After field of value <v>)
  /cut/<n>                announces 2n body bytes, sends n, closes the connection
  /cut-chunked/<n>        chunked body, sends n bytes, closes before the last chunk
  /stall-headers          reads the request, then sends nothing
  /stall-body/<n>         announces n+10 bytes, sends n with the header in one
                          write, then sends nothing
  /drip/<count>/<ms>      sends <count> bytes, one every <ms> milliseconds
  /set-cookie             200 with a Set-Cookie field
  /cookie-redirect        302 to /echo-headers with a Set-Cookie field
  /gzip                   a gzip-encoded body, whatever the request accepts
  /big/<n>                n bytes of a repeating pattern
  /trickle/<n>/<ticks>/<ms>  announces n*ticks bytes; sends n bytes every <ms>
                          milliseconds, <ticks> times
  /d/<name>               200, the file docs/<name> of the state directory;
                          while a file document-status holds a status code,
                          that status instead, for every document
  /f/<fault>/<hit>/<doc>  a plan service whose first answer for <doc> ==
                          <hit> ("mediaplan" or "adverts") is the fault;
                          every other request gets docs/<doc>. Faults:
                            drip         1 MiB announced, one byte a second
                            reset        half of docs/<doc>, then a TCP reset
                            short        announces more than it sends, closes
                            loop         302 to /loop, which redirects to itself
                            empty-location  302 with an empty Location whose
                                         body is docs/<doc>
                            big-headers  1 MiB of header lines, then docs/<doc>
                            gzip-bomb    gzip that decodes to 65 MiB of blanks
                            doc:<name>   docs/<name> in place of docs/<doc>
  /loop                   302 to /loop
  /r/<name>?<options>     docs/<name> as a media server: honours
                          "Range: bytes=<a>-" and "bytes=<a>-<b>" (206 with
                          "Content-Range: bytes <a>-<b>/<size>"; a start at
                          or past the end gets 416 with "bytes */<size>"),
                          sends "Accept-Ranges: bytes" and honours If-Range
                          (a validator other than the current one gets 200
                          with the whole body; a weak one never matches).
                          Options, each optional:
                            validator=etag|last-modified|none
                                       the validator sent (default etag: a
                                       strong ETag made of the content's
                                       digest and the version)
                            etag-changes=1  every request after the first
                                       for <name> sees a new version: the
                                       ETag and Last-Modified change, the
                                       bytes stay
                            cut=<n>    closes the connection once n body
                                       bytes have gone out on it (counted
                                       over all of its requests)
                            rate=<b>   sends the body at b bytes/s
                            gzip=1     the representation is the gzip of the
                                       file, with "Content-Encoding: gzip";
                                       ranges count its bytes
                            accept-ranges=0  no Accept-Ranges field
                            fault=...  how a request with Range is
                                       mishandled:
                              ignore-range  200 with the whole body
                              other-start   206 honestly labelled, but
                                            starting a byte before the
                                            start asked for (at 1 for 0)
                              other-total   206 whose Content-Range names
                                            a total one byte larger
                              416           416 with "bytes */<size>"
                              bad-range     206 whose Content-Range does not
                                            parse
                              long          206 whose Content-Range names
                                            half of the bytes sent (its
                                            Content-Length names them all)

A file stall-handshakes in the state directory holding a number n makes the
next n TLS connections hang before the handshake (the file is then updated,
and removed at zero). A file document-status holding a status code makes
/d/ answer every request with that status and a one-line body, until the
file is removed.

State written to the state directory for the test to read:
  connections   the number of TLS handshakes completed so far
  requests.log  every request: its request line, its header lines, a blank line
  sent/<name>   body bytes the /r/ route has sent for <name> so far, in
                decimal, over all requests and connections
  sent-log/<name>  the same count over time: one line "<unix time> <total>"
                for each piece sent, the time in seconds with a fraction,
                taken just before the piece goes out
"""

import argparse
import email.utils
import gzip
import hashlib
import os
import socket
import ssl
import struct
import sys
import threading
import time
import zlib
import urllib.parse
from http.server import BaseHTTPRequestHandler

GZIP_TEXT = b"compressible text " * 200


class State:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.connections = 0
        self.seen = set()
        self.versions = {}
        self.sent = {}
        self._write("connections", b"0\n")
        self._write("requests.log", b"")
        os.makedirs(os.path.join(directory, "docs"), exist_ok=True)
        os.makedirs(os.path.join(directory, "sent"), exist_ok=True)
        os.makedirs(os.path.join(directory, "sent-log"), exist_ok=True)

    def _write(self, name, data, mode="wb"):
        path = os.path.join(self.directory, name)
        tmp = path + ".tmp"
        if mode == "wb":
            with open(tmp, "wb") as f:
                f.write(data)
            os.replace(tmp, path)
        else:
            with open(path, mode) as f:
                f.write(data)

    def first_time(self, key):
        """True the first time key is seen."""
        with self.lock:
            seen = key in self.seen
            self.seen.add(key)
            return not seen

    def take_handshake_stall(self):
        """True when the next handshake is to hang; uses one up."""
        path = os.path.join(self.directory, "stall-handshakes")
        with self.lock:
            try:
                with open(path) as f:
                    n = int(f.read().strip() or "0")
            except (OSError, ValueError):
                return False
            if n <= 0:
                return False
            if n == 1:
                os.remove(path)
            else:
                self._write("stall-handshakes", b"%d\n" % (n - 1))
            return True

    def doc(self, name):
        """The bytes of docs/<name>, or None."""
        if "/" in name or name.startswith("."):
            return None
        try:
            with open(os.path.join(self.directory, "docs", name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def document_status(self):
        """The status /d/ answers with instead of its documents, or None."""
        try:
            with open(os.path.join(self.directory, "document-status")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def doc_mtime(self, name):
        """The modification time of docs/<name> in whole seconds."""
        return int(os.stat(os.path.join(self.directory, "docs", name)).st_mtime)

    def version(self, name, changes):
        """1 for the first request of name; with changes, 2 for later ones."""
        with self.lock:
            count = self.versions.get(name, 0) + 1
            self.versions[name] = count
        return 2 if changes and count > 1 else 1

    def add_sent(self, name, n):
        with self.lock:
            total = self.sent.get(name, 0) + n
            self.sent[name] = total
            self._write(os.path.join("sent", name), b"%d\n" % total)
            self._write(os.path.join("sent-log", name), b"%.6f %d\n" % (time.time(), total), mode="ab")

    def tls_connection(self):
        with self.lock:
            self.connections += 1
            self._write("connections", b"%d\n" % self.connections)

    def request(self, requestline, headers):
        lines = [requestline] + ["%s: %s" % (k, v) for k, v in headers.items()]
        data = ("\n".join(lines) + "\n\n").encode("utf-8", "replace")
        with self.lock:
            self._write("requests.log", data, mode="ab")


def park():
    """Holds the calling thread until the process is killed."""
    threading.Event().wait()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None
    # Body bytes the /r/ route has sent on this connection (one handler
    # serves one connection).
    connection_sent = 0

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.state.request(self.requestline, self.headers)
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        # Routing sees the path with its dot segments resolved, as a
        # typical server does; requests.log keeps it as it arrived.
        parts = []
        for p in url.path.split("/"):
            if p == "..":
                parts = parts[:-1]
            elif p and p != ".":
                parts.append(p)
        name = parts[0] if parts else ""
        args = parts[1:]
        route = getattr(self, "route_" + name.replace("-", "_"), None)
        if route is None:
            self.reply(404, b"no such route\n")
            return
        route(args, query)

    def reply(self, code, body, headers=()):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def hard_close(self):
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def route_ok(self, args, query):
        self.reply(200, b"hello\n", [("Content-Type", "text/plain")])

    def route_echo_headers(self, args, query):
        body = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
        self.reply(200, body.encode("utf-8", "replace"))

    def route_redirect(self, args, query):
        n = int(args[0])
        if n <= 0:
            self.reply(200, b"arrived\n")
        else:
            self.reply(302, b"moved\n", [("Location", "/redirect/%d" % (n - 1))])

    def route_goto(self, args, query):
        self.reply(302, b"moved\n", [("Location", query["to"][0])])

    def route_status(self, args, query):
        body = query.get("body", [""])[0].encode()
        headers = [("Content-Type", "application/json")]
        if "location" in query:
            headers.append(("Location", query["location"][0]))
        if "retry_after" in query:
            headers.append(("Retry-After", query["retry_after"][0]))
        self.reply(int(args[0]), body, headers)

    def route_cut(self, args, query):
        n = int(args[0])
        self.send_response(200)
        self.send_header("Content-Length", str(2 * n))
        self.end_headers()
        self.wfile.write(b"c" * n)
        self.hard_close()

    def route_cut_chunked(self, args, query):
        n = int(args[0])
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.write(b"%x\r\n%s\r\n" % (n, b"c" * n))
        self.hard_close()

    def route_stall_headers(self, args, query):
        park()

    def route_stall_body(self, args, query):
        # Header and body in one write, so that they arrive together.
        n = int(args[0])
        self.send_response(200)
        self.send_header("Content-Length", str(n + 10))
        self._headers_buffer.append(b"\r\n" + b"s" * n)
        self.flush_headers()
        park()

    def route_drip(self, args, query):
        count, ms = int(args[0]), int(args[1])
        self.send_response(200)
        self.send_header("Content-Length", str(count))
        self.end_headers()
        self.wfile.flush()
        for _ in range(count):
            time.sleep(ms / 1000.0)
            self.wfile.write(b"d")
            self.wfile.flush()

    def route_set_cookie(self, args, query):
        self.reply(200, b"cookie set\n", [("Set-Cookie", "session=abc123; Path=/")])

    def route_cookie_redirect(self, args, query):
        self.reply(302, b"moved\n", [("Set-Cookie", "session=abc123; Path=/"),
                                    ("Location", "/echo-headers")])

    def route_gzip(self, args, query):
        self.reply(200, gzip.compress(GZIP_TEXT), [("Content-Encoding", "gzip")])

    def route_big(self, args, query):
        n = int(args[0])
        pattern = bytes(range(256))
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        sent = 0
        while sent < n:
            piece = pattern[: min(256, n - sent)]
            self.wfile.write(piece)
            sent += len(piece)
        self.wfile.flush()


    def route_trickle(self, args, query):
        n, ticks, ms = int(args[0]), int(args[1]), int(args[2])
        self.send_response(200)
        self.send_header("Content-Length", str(n * ticks))
        self.end_headers()
        self.wfile.flush()
        for _ in range(ticks):
            time.sleep(ms / 1000.0)
            self.wfile.write(b"t" * n)
            self.wfile.flush()

    def route_d(self, args, query):
        status = self.state.document_status()
        if status is not None:
            self.reply(status, b"documents unavailable\n")
            return
        body = self.state.doc(args[0]) if args else None
        if body is None:
            self.reply(404, b"no such document\n")
        else:
            self.reply(200, body)

    def route_r(self, args, query):
        name = args[0] if len(args) == 1 else ""
        data = self.state.doc(name)
        if data is None:
            self.reply(404, b"no such document\n")
            return
        opt = lambda key, default="": query.get(key, [default])[0]
        version = self.state.version(name, opt("etag-changes") == "1")
        headers = []
        if opt("gzip") == "1":
            data = gzip.compress(data, mtime=0)
            headers.append(("Content-Encoding", "gzip"))
        validator = opt("validator", "etag")
        etag = '"%s-v%d%s"' % (hashlib.sha256(data).hexdigest()[:16], version,
                               "-gz" if opt("gzip") == "1" else "")
        modified = email.utils.formatdate(self.state.doc_mtime(name) + version - 1, usegmt=True)
        if validator == "etag":
            headers.append(("ETag", etag))
        elif validator == "last-modified":
            headers.append(("Last-Modified", modified))
        if opt("accept-ranges") != "0":
            headers.append(("Accept-Ranges", "bytes"))
        size = len(data)
        wanted = self.parse_range(self.headers.get("Range"), size)
        if_range = self.headers.get("If-Range")
        if wanted is not None and if_range is not None:
            current = {"etag": etag, "last-modified": modified}.get(validator)
            if current is None or if_range != current or if_range.startswith("W/"):
                wanted = None
        fault = opt("fault") if wanted is not None else ""
        if fault == "ignore-range":
            wanted = None
        if wanted == "unsatisfiable" or fault == "416":
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.flush()
            return
        if wanted is None:
            self.send_body(name, query, 200, data, headers)
            return
        start, end = wanted
        if fault == "other-start":
            start = start - 1 if start > 0 else min(1, size - 1)
        label = "bytes %d-%d/%d" % (start, end, size)
        if fault == "other-total":
            label = "bytes %d-%d/%d" % (start, end, size + 1)
        elif fault == "bad-range":
            label = "bytes %d-%d of %d" % (start, end, size)
        elif fault == "long":
            label = "bytes %d-%d/%d" % (start, start + (end - start) // 2, size)
        headers.append(("Content-Range", label))
        self.send_body(name, query, 206, data[start:end + 1], headers)

    @staticmethod
    def parse_range(value, size):
        """(start, end) of "bytes=<a>-[<b>]", "unsatisfiable", or None."""
        if value is None or not value.startswith("bytes="):
            return None
        first, dash, last = value[len("bytes="):].partition("-")
        if not dash or not first.isdigit() or (last and not last.isdigit()):
            return None
        start = int(first)
        end = min(int(last), size - 1) if last else size - 1
        if start >= size:
            return "unsatisfiable"
        if end < start:
            return None
        return start, end

    def send_body(self, name, query, code, body, headers):
        """Sends body, paced and cut as the options say."""
        cut = int(query.get("cut", ["0"])[0])
        rate = int(query.get("rate", ["0"])[0])
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.flush()
        # Pieces of a twentieth of a second at the rate, else of 64 KiB.
        piece = max(1, rate // 20) if rate > 0 else 1 << 16
        sent = 0
        while sent < len(body):
            n = min(piece, len(body) - sent)
            if cut > 0:
                n = min(n, cut - self.connection_sent)
            started = time.monotonic()
            # Counted before it goes out, so that a client that has the
            # bytes finds them counted.
            self.state.add_sent(name, n)
            self.wfile.write(body[sent:sent + n])
            self.wfile.flush()
            sent += n
            self.connection_sent += n
            if cut > 0 and self.connection_sent >= cut:
                self.hard_close()
                return
            if rate > 0:
                time.sleep(max(0.0, n / rate - (time.monotonic() - started)))

    def route_loop(self, args, query):
        self.reply(302, b"again\n", [("Location", "/loop")])

    def route_f(self, args, query):
        if len(args) != 3:
            self.reply(404, b"want /f/<fault>/<hit>/<doc>\n")
            return
        fault, hit, doc = args
        good = self.state.doc(doc)
        if doc != hit or not self.state.first_time(self.path):
            if good is None:
                self.reply(404, b"no such document\n")
            else:
                self.reply(200, good, [("Content-Type", "application/json")])
            return
        name, _, arg = fault.partition(":")
        getattr(self, "fault_" + name.replace("-", "_"))(arg, good or b"")

    def fault_drip(self, arg, good):
        self.send_response(200)
        self.send_header("Content-Length", str(1 << 20))
        self.end_headers()
        self.wfile.flush()
        for _ in range(1 << 20):
            time.sleep(1)
            self.wfile.write(b" ")
            self.wfile.flush()

    def fault_reset(self, arg, good):
        self.send_response(200)
        self.send_header("Content-Length", str(len(good) + 1000))
        self.end_headers()
        self.wfile.write(good[: len(good) // 2])
        self.wfile.flush()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        self.connection.close()

    def fault_short(self, arg, good):
        self.send_response(200)
        self.send_header("Content-Length", str(len(good) + 1000))
        self.end_headers()
        self.wfile.write(good[: len(good) // 2])
        self.hard_close()

    def fault_loop(self, arg, good):
        self.reply(302, b"moved\n", [("Location", "/loop")])

    def fault_empty_location(self, arg, good):
        self.reply(302, good, [("Location", ""), ("Content-Type", "application/json")])

    def fault_big_headers(self, arg, good):
        self.send_response(200)
        filler = "x" * 1000
        for i in range(1 << 10):
            self.send_header("X-Filler-%d" % i, filler)
        self.send_header("Content-Length", str(len(good)))
        self.end_headers()
        self.wfile.write(good)
        self.wfile.flush()

    def fault_gzip_bomb(self, arg, good):
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # gzip framing
        block = b" " * (1 << 20)
        body = b"".join(packer.compress(block) for _ in range(65)) + packer.flush()
        self.reply(200, body, [("Content-Encoding", "gzip"), ("Content-Type", "application/json")])

    def fault_doc(self, arg, good):
        body = self.state.doc(arg)
        if body is None:
            self.reply(404, b"no such document\n")
        else:
            self.reply(200, body, [("Content-Type", "application/json")])


class Dummy:
    """Stands in for the socketserver object the handler expects."""


def serve_connection(conn, addr, tls_context, state):
    # Headers and body go out in separate writes; without this the client's
    # delayed ACK adds tens of milliseconds to every response.
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        if tls_context is not None:
            if state.take_handshake_stall():
                park()
            conn = tls_context.wrap_socket(conn, server_side=True)
            state.tls_connection()
        Handler(conn, addr, Dummy())
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def accept_loop(sock, handle):
    while True:
        conn, addr = sock.accept()
        threading.Thread(target=handle, args=(conn, addr), daemon=True).start()


def bind_pair(backlog=64):
    """Binds 127.0.0.1 and ::1 on one free port; returns the sockets and port."""
    for _ in range(50):
        v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        v4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        v4.bind(("127.0.0.1", 0))
        port = v4.getsockname()[1]
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        v6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            v6.bind(("::1", port))
        except OSError:
            v4.close()
            v6.close()
            continue
        v4.listen(backlog)
        v6.listen(backlog)
        return [v4, v6], port
    raise RuntimeError("no free port on both 127.0.0.1 and ::1")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--state-dir", required=True)
    opts = parser.parse_args()

    state = State(opts.state_dir)
    Handler.state = state
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(opts.cert, opts.key)
    tls.set_alpn_protocols(["http/1.1"])

    https_socks, https_port = bind_pair()
    http_socks, http_port = bind_pair()
    mute_socks, mute_port = bind_pair()
    held = []

    def serve_tls(conn, addr):
        serve_connection(conn, addr, tls, state)

    def serve_plain(conn, addr):
        serve_connection(conn, addr, None, state)

    def hold(conn, addr):
        held.append(conn)

    # An accept queue of length 0 holds one connection; ours fills it and is
    # never accepted, so the kernel drops every later SYN.
    blackhole_socks, blackhole_port = bind_pair(backlog=0)
    for s in blackhole_socks:
        filler = socket.socket(s.family, socket.SOCK_STREAM)
        filler.connect(s.getsockname()[:2])
        held.append(filler)

    for socks, handle in ((https_socks, serve_tls), (http_socks, serve_plain),
                          (mute_socks, hold)):
        for s in socks:
            threading.Thread(target=accept_loop, args=(s, handle), daemon=True).start()

    print("READY https=%d http=%d mute=%d blackhole=%d"
          % (https_port, http_port, mute_port, blackhole_port), flush=True)
    park()


if __name__ == "__main__":
    sys.exit(main())
