# SPDX-License-Identifier: Apache-2.0
"""Holds N idle HTTP/2 connections to a server and prints the server's peak RSS.

    idle_conns.py PID PORT [N]

Each connection sends the client preface and an empty SETTINGS frame, then waits until the
server's first SETTINGS frame arrives, so every connection is fully set up on the server side
before the server's VmHWM (peak resident set) is read from /proc. Prints "idle_conns N" and
"peak_rss_mb X".
"""
import socket
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def peak_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    pid, port = int(sys.argv[1]), int(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(PREFACE)
        socks.append(s)
    for s in socks:
        got = b""
        while len(got) < 9:  # the frame header of the server's SETTINGS
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("server closed a connection")
            got += chunk
        if got[3] != 4:
            sys.exit("first server frame is not SETTINGS")
    time.sleep(1)  # let every connection's threads settle before reading the peak
    print("idle_conns %d" % n)
    print("peak_rss_mb %.1f" % (peak_rss_kb(pid) / 1024.0))
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
