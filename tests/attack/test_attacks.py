# SPDX-License-Identifier: Apache-2.0
"""Misbehaving peers against the real `server`: each attack runs for a bounded time while the
server's memory and threads are read from /proc, and an ordinary call made during the attack
must still pass."""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "h2"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import h2peer  # noqa: E402
import interop_matrix as m  # noqa: E402
from h2peer import (DATA, FLAG_END_HEADERS, HEADERS, PREFACE, RawClient,  # noqa: E402
                    frame_bytes, goaway_fields, request_headers, zarn_message)

BIN = m.default_bin_dir()
WINDOW_UPDATE, RST_STREAM, CONTINUATION = 0x8, 0x3, 0x9
FLOW_CONTROL_ERROR, CANCEL, ENHANCE_YOUR_CALM = 3, 8, 11
# How much a server may grow under one attack. Without the bounds each attack below grows it
# by gigabytes within its few seconds.
RSS_GROWTH_LIMIT_KB = 96 * 1024
ATTACK_S = 3.0


def sanitized():
    """Whether `server` is a sanitizer build: its allocator keeps freed memory in quarantine and
    pads every block, so the memory bounds below get twice the room."""
    with open(os.path.join(BIN, "server"), "rb") as f:
        data = f.read()
    return b"AddressSanitizer" in data or b"ThreadSanitizer" in data


RSS_FACTOR = 2 if sanitized() else 1


def proc_status(pid):
    """(VmRSS in KiB, thread count) of process pid."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


varint = h2peer.varint


def streaming_output_request(sizes):
    """A StreamingOutputCallRequest asking for one response per size."""
    out = b""
    for s in sizes:
        params = b"\x08" + varint(s)
        out += b"\x12" + varint(len(params)) + params
    return out


def window_update(sid, inc):
    return frame_bytes(WINDOW_UPDATE, 0, sid, inc.to_bytes(4, "big"))


def rst_stream(sid, code):
    return frame_bytes(RST_STREAM, 0, sid, code.to_bytes(4, "big"))


class Server:
    """`server` on a port the system picks, its output in a file (an attack makes it log)."""

    def __init__(self):
        self.log = tempfile.TemporaryFile()
        argv = [os.path.join(BIN, "server"), "-port=0"]
        self.proc = subprocess.Popen(argv, env=m.child_env(), stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + m.LISTEN_TIMEOUT_S
        self.port = None
        while self.port is None:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("server did not start: %s" % self.output())
            ports = m._listening_ports(self.proc.pid)
            self.port = ports[0] if ports else None
            if self.port is None:
                time.sleep(0.01)

    def status(self):
        return proc_status(self.proc.pid)

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


class Sampler:
    """Reads the server's RSS and threads every few milliseconds while an attack runs."""

    def __init__(self, server):
        self.server = server
        self.peak_rss, self.peak_threads = server.status()
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop_flag.wait(0.02):
            try:
                rss, threads = self.server.status()
            except OSError:
                return
            self.peak_rss = max(self.peak_rss, rss)
            self.peak_threads = max(self.peak_threads, threads)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.thread.join()


def blast(sock, chunk, seconds, on_readable=None):
    """Sends chunk over and over for `seconds` (never blocking longer than the deadline);
    reads whatever arrives through on_readable when given. Returns bytes sent; stops early
    once the server closes."""
    sock.setblocking(False)
    sent = 0
    view = memoryview(chunk)
    off = 0
    deadline = time.monotonic() + seconds
    import select
    while time.monotonic() < deadline:
        r, w, _ = select.select([sock] if on_readable else [], [sock], [], 0.05)
        if r and not on_readable():
            return sent
        if not w:
            continue
        try:
            n = sock.send(view[off:])
        except BlockingIOError:
            continue
        except (BrokenPipeError, ConnectionResetError):
            return sent
        sent += n
        off = (off + n) % len(chunk)
    return sent


def wait_closed(c, timeout=10.0):
    """Waits (bounded) until the server closes c; the failure names only the last frames."""
    deadline = time.monotonic() + timeout
    while not c.closed:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("still open after %d frames, the last: %r" %
                                 (len(c.recorder.frames), c.recorder.frames[-5:]))
        c.pump(min(left, 0.2))


def send_in_window(c, frames):
    """Sends (headers, data payload, stream id) triples as fast as the server's connection window
    allows (a client that sends past it is cut off), reading what the server sends meanwhile."""
    import select
    c.sock.setblocking(False)
    pending = b""
    used = 0
    i = 0
    deadline = time.monotonic() + 30
    while (i < len(frames) or pending) and time.monotonic() < deadline and not c.closed:
        granted = 65535 + sum(int.from_bytes(f.payload[:4], "big") & 0x7FFFFFFF
                              for f in c.frames_of("WINDOW_UPDATE", 0))
        while i < len(frames) and len(pending) < 1 << 16:
            headers, payload, sid = frames[i]
            if used + len(payload) > granted:
                break
            pending += headers + frame_bytes(DATA, 0x1, sid, payload)
            used += len(payload)
            i += 1
        r, w, _ = select.select([c.sock], [c.sock] if pending else [], [], 0.05)
        if r and not c.pump(0):
            return
        if w and pending:
            try:
                pending = pending[c.sock.send(pending):]
            except BlockingIOError:
                pass


class AttackTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.stop)
        # Warm the server up so that its baseline includes what any first call allocates.
        self.assert_ordinary_call_passes()
        self.base_rss, self.base_threads = self.server.status()

    def assert_ordinary_call_passes(self):
        status, out = m.run_client(BIN, self.server.port, "large_unary")
        self.assertEqual(status, 0, out)

    def assert_bounded(self, sampler):
        grew = sampler.peak_rss - self.base_rss
        self.assertLess(grew, RSS_GROWTH_LIMIT_KB * RSS_FACTOR,
                        "RSS grew by %d KiB (from %d)" % (grew, self.base_rss))
        self.assertEqual(sampler.peak_threads, self.base_threads)

    def call_during(self, attack):
        """Runs attack() on a thread and an ordinary call once it is under way."""
        t = threading.Thread(target=attack)
        t.start()
        try:
            time.sleep(0)  # let the attack start first; the call below waits on nothing
            self.assert_ordinary_call_passes()
        finally:
            t.join()

    def test_window_update_flood_against_a_blocked_writer(self):
        # The attacker opens its windows wide, asks for far more than the socket holds and then
        # reads nothing, so the server's writer blocks; then it floods WINDOW_UPDATEs.
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", self.server.port))
        self.addCleanup(sock.close)
        c = RawClient.__new__(RawClient)
        h2peer.Peer.__init__(c, sock, server_side=False)
        c.use_h2 = False
        c.enc = h2peer.hpack.Encoder()
        c.send_raw(PREFACE + RawClient.settings_frame())
        c.send_raw(window_update(0, 2**31 - 1 - 65535))
        c.headers(1, request_headers("/zarn.testing.TestService/StreamingOutputCall"))
        c.send_raw(window_update(1, 2**31 - 1 - 65535))
        c.data(1, zarn_message(streaming_output_request([1 << 20] * 64)), end_stream=True)
        # A stream with a small window, for increments that can never overflow it.
        c.headers(3, request_headers("/zarn.testing.TestService/StreamingInputCall"))
        c.wait_for(lambda: len(c.frames_of("DATA", 1)) > 0)
        flood = window_update(3, 1) * 4096
        with Sampler(self.server) as s:
            self.call_during(lambda: blast(sock, flood, ATTACK_S))
        self.assert_bounded(s)

    def test_data_beyond_the_connection_window_ends_the_connection(self):
        c = RawClient(self.server.port)
        self.addCleanup(c.sock.close)
        c.headers(1, request_headers("/zarn.testing.TestService/UnaryCall"))
        c.send_raw(rst_stream(1, CANCEL))
        chunk = frame_bytes(DATA, 0, 1, b"\0" * 16384) * 8
        with Sampler(self.server) as s:
            self.call_during(lambda: blast(c.sock, chunk, ATTACK_S * 3, lambda: c.pump(0)))
        self.assert_bounded(s)
        wait_closed(c)
        goaways = [goaway_fields(f) for f in c.frames_of("GOAWAY")]
        self.assertEqual([g[1] for g in goaways], [FLOW_CONTROL_ERROR], goaways)

    def test_rapid_reset_ends_the_connection(self):
        c = RawClient(self.server.port)
        self.addCleanup(c.sock.close)
        state = {"sid": 1}

        def attack():
            deadline = time.monotonic() + ATTACK_S * 3
            while time.monotonic() < deadline and not c.closed:
                batch = b""
                for _ in range(50):
                    sid = state["sid"]
                    state["sid"] += 2
                    block = c.enc.encode(request_headers("/zarn.testing.TestService/UnaryCall"))
                    batch += frame_bytes(HEADERS, FLAG_END_HEADERS, sid, block)
                    batch += rst_stream(sid, CANCEL)
                try:
                    c.send_raw(batch)
                except (BrokenPipeError, ConnectionResetError):
                    return
                c.pump(0)

        with Sampler(self.server) as s:
            self.call_during(attack)
        self.assert_bounded(s)
        wait_closed(c)
        goaways = [goaway_fields(f) for f in c.frames_of("GOAWAY")]
        self.assertEqual([(g[1], g[2]) for g in goaways],
                         [(ENHANCE_YOUR_CALM, b"too_many_resets")], goaways)
        # The server stopped taking streams soon after the budget of 200 was used up, however
        # far ahead the client's sending got.
        self.assertLess(goaways[0][0], 2 * 2000)

    def streams_that_never_finish(self, settings, params):
        """One connection opens far more streams than its handlers may run (1024, and 4096 more
        may wait); each stream asks for responses it can never receive. The rest are refused,
        so what the server holds does not grow with what the peer opens."""
        streams = 8000
        taken = 1024 + 4096
        c = RawClient(self.server.port, settings=settings)
        self.addCleanup(c.sock.close)
        body = b""
        for size, interval in params:
            p = b"\x08" + varint(size) + (b"\x10" + varint(interval) if interval else b"")
            body += b"\x12" + varint(len(p)) + p
        path = "/zarn.testing.TestService/StreamingOutputCall"
        frames = []
        for i in range(streams):
            sid = 1 + 2 * i
            block = c.enc.encode(request_headers(path))
            frames.append((frame_bytes(HEADERS, FLAG_END_HEADERS, sid, block),
                           zarn_message(body), sid))
        refused = lambda: [f for f in c.frames_of("RST_STREAM") if h2peer.rst_code(f) == 7]
        with Sampler(self.server) as s:
            self.call_during(lambda: send_in_window(c, frames))
            c.wait_for(lambda: len(refused()) >= streams - taken, timeout=30)
        self.assertEqual(len(refused()), streams - taken)
        # About 20 KiB for each stream held (a running one holds its task and a response).
        grew = s.peak_rss - self.base_rss
        self.assertLess(grew, (taken * 24 + 32 * 1024) * RSS_FACTOR, "RSS grew by %d KiB" % grew)
        self.assertEqual(s.peak_threads, self.base_threads)

    def test_zero_window_streams_are_bounded(self):
        SETTINGS_INITIAL_WINDOW_SIZE = 4
        self.streams_that_never_finish([(SETTINGS_INITIAL_WINDOW_SIZE, 0)], [(16384, 0)] * 8)

    def test_sleeping_streams_are_bounded(self):
        self.streams_that_never_finish([], [(16, 20 * 1000 * 1000)] * 2)

    def test_hpack_bomb_connections_end_and_cost_little(self):
        entry = ("x-bomb", "a" * 4000)
        ended = []

        def attack():
            deadline = time.monotonic() + ATTACK_S
            while time.monotonic() < deadline:
                c = RawClient(self.server.port)
                try:
                    # One ordinary request puts the large entry in the table, the next block
                    # refers to it 80 KiB times.
                    block = c.enc.encode(request_headers("/zarn.testing.TestService/EmptyCall",
                                                         [entry]))
                    c.send_raw(frame_bytes(HEADERS, FLAG_END_HEADERS | 0x1, 1, block))
                    refs = b"\xbe" * (80 * 1024)
                    frames = frame_bytes(HEADERS, 0, 3, refs[:16384])
                    for i in range(16384, len(refs), 16384):
                        last = i + 16384 >= len(refs)
                        frames += frame_bytes(CONTINUATION, FLAG_END_HEADERS if last else 0, 3,
                                              refs[i:i + 16384])
                    try:
                        c.send_raw(frames)
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    wait_closed(c)
                    ended.append(True)
                finally:
                    c.sock.close()

        with Sampler(self.server) as first:
            self.call_during(attack)
        with Sampler(self.server) as second:
            attack()
        # Each block may hold fields up to the header list limit (16 MiB) while it is read, and
        # every loop thread's allocator keeps what it freed: the ceiling is per thread, not
        # per block, so a second round of the attack adds nothing.
        self.assertEqual(first.peak_threads, self.base_threads)
        ceiling = (RSS_GROWTH_LIMIT_KB + self.base_threads * 2 * 16 * 1024) * RSS_FACTOR
        self.assertLess(first.peak_rss - self.base_rss, ceiling)
        self.assertLess(second.peak_rss, first.peak_rss * 1.25 + 16 * 1024,
                        (first.peak_rss, second.peak_rss))
        self.assertGreater(len(ended), 10)


if __name__ == "__main__":
    unittest.main()
