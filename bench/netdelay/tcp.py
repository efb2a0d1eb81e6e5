#!/usr/bin/python3
# Plain TCP across the delayed link, the ceiling of every SSH figure:
#   tcp.py serve HOST PORT MIB     (in the server namespace; serves ROUNDS times)
#   tcp.py fetch HOST PORT MIB     (in the client namespace; prints MB/s)
import socket, sys, time

mode, host, port, mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
size = mib << 20
if mode == "serve":
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((host, port))
    ls.listen(1)
    print("ready", flush=True)
    block = bytes(1 << 16)
    for _ in range(rounds):
        c, _ = ls.accept()
        sent = 0
        while sent < size:
            sent += c.send(block[: min(len(block), size - sent)])
        c.close()
else:
    s = socket.create_connection((host, port), timeout=120)
    got, t0 = 0, None
    while got < size:
        b = s.recv(1 << 16)
        if not b:
            break
        if t0 is None:
            t0 = time.monotonic()
        got += len(b)
    secs = time.monotonic() - t0
    print(f"{got / 1e6 / secs:.1f}" if got == size else "0")
