#!/usr/bin/env python3
"""A TCP relay on loopback that counts the bytes it carries.

Usage: relay.py <target port> <count file>

Listens on 127.0.0.1 (a free port, printed on stdout as "PORT <n>"),
forwards every connection to 127.0.0.1:<target port> and keeps <count file>
holding "<bytes to the server> <bytes to the client> <connections>", the
totals so far, rewritten after every piece it forwards. TLS passes through
untouched, so the counts are bytes of TLS records as they cross the wire.
"""
import os
import socket
import sys
import threading

lock = threading.Lock()
totals = [0, 0, 0]


def record(index, n, path):
    with lock:
        totals[index] += n
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d %d %d\n" % tuple(totals))
        os.replace(tmp, path)


def pump(src, dst, index, path):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            # Counted before it goes on, so a reader that saw the answer
            # finds its bytes counted.
            record(index, len(data), path)
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    target, path = int(sys.argv[1]), sys.argv[2]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    record(2, 0, path)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        server = socket.create_connection(("127.0.0.1", target))
        record(2, 1, path)
        threading.Thread(target=pump, args=(client, server, 0, path), daemon=True).start()
        threading.Thread(target=pump, args=(server, client, 1, path), daemon=True).start()


if __name__ == "__main__":
    main()
