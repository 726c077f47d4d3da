# SPDX-License-Identifier: Apache-2.0
"""Holds N idle HTTP/2 connections to a server and prints its memory and threads.

    idle_conns.py PID PORT [N]

Each connection sends the client preface and an empty SETTINGS frame, then waits until the
server's first SETTINGS frame arrives, so every connection is fully set up on the server side
before the server's resident set is read from /proc. Prints "idle_conns N", "base_rss_kb",
"rss_kb", "per_conn_kb", "base_threads" and "threads".
"""
import socket
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def main():
    pid, port = int(sys.argv[1]), int(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    base_rss, base_threads = status(pid, "VmRSS"), status(pid, "Threads")
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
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
    # The last connections' tasks may still be parking; read a settled figure (bounded).
    rss = status(pid, "VmRSS")
    for _ in range(20):
        time.sleep(0.05)
        now = status(pid, "VmRSS")
        if now == rss:
            break
        rss = now
    print("idle_conns %d" % n)
    print("base_rss_kb %d" % base_rss)
    print("rss_kb %d" % rss)
    print("per_conn_kb %.1f" % ((rss - base_rss) / float(n)))
    print("base_threads %d" % base_threads)
    print("threads %d" % status(pid, "Threads"))
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
