#!/usr/bin/env python3
"""Holds idle HTTP/2 connections to a loopback server, as polling devices do.

Usage: idle_h2.py <port> <CA file> <count> <path>

Opens <count> TLS connections to 127.0.0.1:<port> (ALPN h2, the server's
certificate checked against <CA file> for the name localhost), sends one
GET of <path> on each and reads until its answer has ended, so that every
connection sits where a device's does between two polls: one request
served, none under way. Then prints "READY <count>" and holds them all
until its standard input ends, and closes them.

Only what one request needs of HTTP/2 is spoken: the preface, an empty
SETTINGS frame, the server's SETTINGS acknowledged, one HEADERS frame whose
header block uses no Huffman coding and no dynamic table, and frames read
until one on stream 1 ends the stream.
"""
import socket
import ssl
import struct
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY = 0x0, 0x1, 0x3, 0x4, 0x7
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    """A header field whose name is entry <index> of the static table and
    whose value is a plain literal, not indexed (HPACK 6.2.2)."""
    raw = value.encode()
    if index >= 15 or len(raw) >= 127:
        raise ValueError("field too long for this small encoder")
    return bytes([index, len(raw)]) + raw


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed by the server")
        data += chunk
    return data


def one_request(sock, authority, path):
    # :method GET and :scheme https are entries 2 and 7 of the static table;
    # :authority and :path are names 1 and 4.
    block = b"\x82\x87" + literal(1, authority) + literal(4, path)
    sock.sendall(PREFACE + frame(SETTINGS, 0, 0) + frame(HEADERS, END_STREAM | END_HEADERS, 1, block))
    while True:
        head = read_exact(sock, 9)
        length = int.from_bytes(head[:3], "big")
        kind, flags = head[3], head[4]
        stream = struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
        read_exact(sock, length)
        if kind == SETTINGS and not flags & ACK:
            sock.sendall(frame(SETTINGS, ACK, 0))
        elif kind in (GOAWAY, RST_STREAM):
            raise ConnectionError("the server refused the request (frame type %d)" % kind)
        elif kind in (HEADERS, DATA) and stream == 1 and flags & END_STREAM:
            return


def main():
    port, ca, count, path = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    context = ssl.create_default_context(cafile=ca)
    context.set_alpn_protocols(["h2"])
    held = []
    for _ in range(count):
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        sock = context.wrap_socket(raw, server_hostname="localhost")
        if sock.selected_alpn_protocol() != "h2":
            sys.exit("the server did not agree to HTTP/2")
        one_request(sock, "127.0.0.1:%d" % port, path)
        held.append(sock)
    print("READY %d" % len(held), flush=True)
    sys.stdin.read()
    for sock in held:
        sock.close()


if __name__ == "__main__":
    main()
