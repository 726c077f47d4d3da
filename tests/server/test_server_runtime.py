# SPDX-License-Identifier: Apache-2.0
"""The server runtime behind a real Serve (server_runtime_probe) against scripted python3-h2
clients and h2load: dispatch statuses, size limits, GracefulStop's frame sequence, TLS, and load.

Every probe ends by closing its standard input; it must then stop and exit 0."""

import os
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "h2"))

import h2peer  # noqa: E402
from h2peer import RawClient, request_headers, zarn_message  # noqa: E402

SERVICE = "/zarn.servertest.TestService/"
DRAIN_PING = bytes([1, 6, 1, 8, 0, 3, 3, 9])
MAX_STREAM_ID = 2**31 - 1


# ---- The test service's messages, encoded by hand (proto3 wire format) ----

varint = h2peer.varint


def echo_request(body=b"", response_size=0, status_code=0, wait_for_cancel=False):
    m = b""
    if body:
        m += b"\x0a" + varint(len(body)) + body
    if response_size:
        m += b"\x10" + varint(response_size)
    if status_code:
        m += b"\x20" + varint(status_code)
    if wait_for_cancel:
        m += b"\x40\x01"
    return m


def echo_response(body=b"", received=0):
    m = b""
    if body:
        m += b"\x0a" + varint(len(body)) + body
    if received:
        m += b"\x10" + varint(received)
    return m


def Probe(*flags):
    return h2peer.LineProbe("server_runtime_probe", *flags)


class ProbeTest(unittest.TestCase):
    probe_flags = ()

    def setUp(self):
        self.probe = Probe(*self.probe_flags)
        self.addCleanup(self.probe.err.close)
        self.addCleanup(self.stop_probe)

    def stop_probe(self):
        rc, out = self.probe.stop()
        self.assertEqual(rc, 0, self.probe.stderr())
        self.assertIn("serve returned: <nil>", out)

    def raw(self, port=None):
        c = RawClient(port or self.probe.port)
        self.addCleanup(c.sock.close)
        # Acknowledge the server's SETTINGS, as a real client does.
        c.wait_for(lambda: any(not f.has(h2peer.FLAG_ACK) for f in c.frames_of("SETTINGS")))
        c.send_raw(RawClient.settings_frame(ack=True))
        return c

    @staticmethod
    def ended(c, sid):
        return any(f.has(h2peer.FLAG_END_STREAM) for f in c.frames_of("HEADERS", sid)) or \
            bool(c.frames_of("RST_STREAM", sid))

    @staticmethod
    def trailers(c, sid):
        return dict(c.header_blocks(sid)[-1][1])

    @staticmethod
    def messages(c, sid):
        data = b"".join(f.payload for f in c.frames_of("DATA", sid))
        out = []
        while len(data) >= 5:
            n = int.from_bytes(data[1:5], "big")
            out.append(data[5:5 + n])
            data = data[5 + n:]
        return out


class DispatchTest(ProbeTest):

    def test_refused_calls_get_trailers_only_statuses(self):
        cases = [
            ("/UnaryCall", (), 8, 'malformed method name: "/UnaryCall"'),
            ("", (), 8, 'malformed method name: ""'),
            (SERVICE + "NoSuch", (), 12,
             "unknown method NoSuch for service zarn.servertest.TestService"),
            ("/no.Such/UnaryCall", (), 12, "unknown service no.Such"),
            (SERVICE + "UnaryCall", (("zarn-encoding", "gzip"),), 12,
             'zarn: Decompressor is not installed for zarn-encoding "gzip"'),
        ]
        c = self.raw()
        sid = 1
        for path, extra, code, msg in cases:
            with self.subTest(path=path, extra=extra):
                c.headers(sid, request_headers(path, extra))
                c.data(sid, zarn_message(echo_request(b"x")), end_stream=True)
                c.wait_for(lambda: self.ended(c, sid))
                blocks = c.header_blocks(sid)
                self.assertEqual(len(blocks), 1, "trailers-only")
                frame, fields = blocks[0]
                self.assertTrue(frame.has(h2peer.FLAG_END_STREAM))
                f = dict(fields)
                self.assertEqual(f[":status"], "200")
                self.assertEqual(f["zarn-status"], str(code))
                self.assertEqual(f["zarn-message"], msg)
                self.assertEqual(c.frames_of("DATA", sid), [])
            sid += 2

    def test_path_without_leading_slash_dispatches(self):
        c = self.raw()
        c.headers(1, request_headers("zarn.servertest.TestService/UnaryCall"))
        c.data(1, zarn_message(echo_request(b"hello")), end_stream=True)
        c.wait_for(lambda: self.ended(c, 1))
        self.assertEqual(self.trailers(c, 1)["zarn-status"], "0")
        self.assertEqual(self.messages(c, 1), [echo_response(b"hello", 5)])

    def test_unary_request_that_ends_early_is_answered(self):
        cases = [
            ("inside the body", zarn_message(echo_request(b"abcdef"))[:-2], "unexpected EOF"),
            ("inside the prefix", b"\x00\x00", "unexpected EOF"),
            ("before any message", b"", "EOF"),
        ]
        c = self.raw()
        sid = 1
        for name, data, msg in cases:
            with self.subTest(name):
                c.headers(sid, request_headers(SERVICE + "UnaryCall"), end_stream=not data)
                if data:
                    c.data(sid, data, end_stream=True)
                c.wait_for(lambda: self.ended(c, sid))
                t = self.trailers(c, sid)
                self.assertEqual(t["zarn-status"], "13")
                self.assertEqual(t["zarn-message"], msg)
            sid += 2

    def test_request_over_the_limit_is_refused_after_its_prefix(self):
        c = self.raw()
        c.headers(1, request_headers(SERVICE + "UnaryCall"))
        # Only the prefix: the server answers before any body byte arrives.
        c.data(1, b"\x00" + (4194305).to_bytes(4, "big"))
        c.wait_for(lambda: self.ended(c, 1))
        t = self.trailers(c, 1)
        self.assertEqual(t["zarn-status"], "8")
        self.assertEqual(t["zarn-message"],
                         "zarn: received message larger than max (4194305 vs. 4194304)")

    def test_request_at_the_limit_passes(self):
        # A 4194297-byte body plus its tag, length and response_size=1 encodes to 4194304 bytes.
        msg = echo_request(b"b" * 4194297, response_size=1)
        self.assertEqual(len(msg), 4194304)
        c = h2peer.h2_client(self.probe.port)
        self.addCleanup(c.sock.close)
        c.conn.send_headers(1, request_headers(SERVICE + "UnaryCall"))
        data = zarn_message(msg)
        deadline = time.monotonic() + 60
        while data:
            window = min(c.conn.local_flow_control_window(1), c.conn.max_outbound_frame_size)
            if window <= 0:
                self.assertLess(time.monotonic(), deadline, "no window from the server")
                c.pump(0.2)
                continue
            chunk, data = data[:window], data[window:]
            c.conn.send_data(1, chunk, end_stream=not data)
            c.flush()
        c.wait_for(lambda: c.events_of(h2peer.h2.events.StreamEnded), timeout=60)
        self.assertIsNone(c.h2_error)
        trailers = [e for e in c.events_of(h2peer.h2.events.TrailersReceived)]
        self.assertEqual(dict(trailers[0].headers)["zarn-status"], "0")
        body = b"".join(e.data for e in c.events_of(h2peer.h2.events.DataReceived))
        self.assertEqual(body, zarn_message(echo_response(b"a", 4194297)))


class GracefulStopTest(ProbeTest):

    def test_drain_sequence_lets_the_stream_finish(self):
        c = self.raw()
        c.headers(1, request_headers(SERVICE + "FullDuplexCall"))
        c.data(1, zarn_message(echo_request(b"one")))
        c.wait_for(lambda: len(self.messages(c, 1)) == 1)

        self.probe.command("graceful")
        c.wait_for(lambda: c.frames_of("GOAWAY") and
                   any(f.payload == DRAIN_PING for f in c.frames_of("PING")))
        first = c.frames_of("GOAWAY")[0]
        self.assertEqual(h2peer.goaway_fields(first), (MAX_STREAM_ID, 0, b""))
        ping = [f for f in c.frames_of("PING") if f.payload == DRAIN_PING][0]
        frames = c.recorder.frames
        self.assertLess(frames.index(first), frames.index(ping))
        self.assertEqual(len(c.frames_of("GOAWAY")), 1, "the final GOAWAY waits for the ack")

        c.ping(DRAIN_PING, ack=True)
        c.wait_for(lambda: len(c.frames_of("GOAWAY")) == 2)
        self.assertEqual(h2peer.goaway_fields(c.frames_of("GOAWAY")[1]), (1, 0, b""))

        # The stream goes on after both GOAWAYs.
        c.data(1, zarn_message(echo_request(b"two")))
        c.wait_for(lambda: len(self.messages(c, 1)) == 2)
        self.assertEqual(self.messages(c, 1)[1], echo_response(b"two", 1))
        self.assertFalse(self.probe.has_line(), "GracefulStop returned too early")
        c.data(1, b"", end_stream=True)
        c.wait_for(lambda: self.ended(c, 1))
        self.assertEqual(self.trailers(c, 1)["zarn-status"], "0")

        # GracefulStop returns only once the connection is gone; the client closes it now.
        c.sock.close()
        self.assertEqual(self.probe.next_line(20), "graceful-stop returned")


class TLSTest(ProbeTest):
    probe_flags = ("--tls",)

    def tls_client(self):
        ctx = ssl.create_default_context(
            cafile=os.path.join(os.environ["ZARN_TESTDATA_DIR"], "ca.pem"))
        ctx.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", self.probe.port), timeout=10)
        sock = ctx.wrap_socket(raw, server_hostname="localhost")
        self.assertEqual(sock.selected_alpn_protocol(), "h2")
        peer = TLSPeer(sock)
        self.addCleanup(sock.close)
        peer.conn.initiate_connection()
        peer.flush()
        return peer

    def unary(self, c, sid, body):
        c.conn.send_headers(sid, request_headers(SERVICE + "UnaryCall"))
        c.conn.send_data(sid, zarn_message(echo_request(body)), end_stream=True)
        c.flush()
        c.wait_for(lambda: any(e.stream_id == sid
                               for e in c.events_of(h2peer.h2.events.StreamEnded)))
        trailers = [e for e in c.events_of(h2peer.h2.events.TrailersReceived)
                    if e.stream_id == sid]
        self.assertEqual(dict(trailers[0].headers)["zarn-status"], "0")

    def test_plaintext_client_loses_only_its_own_connection(self):
        good = self.tls_client()
        self.unary(good, 1, b"before")
        bad = RawClient(self.probe.port)
        self.addCleanup(bad.sock.close)
        bad.headers(1, request_headers(SERVICE + "UnaryCall"), end_stream=True)
        bad.wait_closed()
        self.unary(good, 3, b"after")
        self.assertIsNone(good.h2_error)


class TLSPeer(h2peer.Peer):
    """A validating h2 client over TLS; reads what the TLS layer already decrypted first."""

    def __init__(self, sock):
        super().__init__(sock, server_side=False)

    def pump(self, timeout):
        if not self.sock.pending():
            r, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
            if not r:
                return True
        try:
            data = self.sock.recv(1 << 20)
        except (ssl.SSLWantReadError, BlockingIOError):
            return True
        except (ConnectionResetError, ssl.SSLError):
            data = b""
        if not data:
            self.closed = True
            return False
        self.recorder.feed(data)
        if self.h2_error is None:
            try:
                self.events.extend(self.conn.receive_data(data))
            except Exception as e:  # a protocol violation by the code under test
                self.h2_error = e
        self.flush()
        return True


class LoadTest(ProbeTest):

    def test_concurrent_bidirectional_streams(self):
        connections, per_connection = 4, 500
        clients = [self.raw() for _ in range(connections)]
        sids = [2 * i + 1 for i in range(per_connection)]
        # Every stream is open with one message out before any ends: 2000 calls at once.
        for c in clients:
            out = b""
            for sid in sids:
                out += h2peer.frame_bytes(
                    h2peer.HEADERS, h2peer.FLAG_END_HEADERS, sid,
                    c.enc.encode(request_headers(SERVICE + "FullDuplexCall")))
                out += h2peer.frame_bytes(h2peer.DATA, 0, sid,
                                          zarn_message(echo_request(b"x")))
            c.send_raw(out)
        for c in clients:
            c.wait_for(lambda: len({f.stream_id for f in c.frames_of("DATA")}) == per_connection,
                       timeout=120)
        for c in clients:
            c.send_raw(b"".join(h2peer.frame_bytes(h2peer.DATA, h2peer.FLAG_END_STREAM, sid)
                                for sid in sids))
        for c in clients:
            c.wait_for(lambda: len({f.stream_id for f in c.frames_of("HEADERS")
                                    if f.has(h2peer.FLAG_END_STREAM)}) == per_connection,
                       timeout=120)
            self.assertEqual(c.frames_of("RST_STREAM"), [])
            for sid in sids:
                self.assertEqual(self.trailers(c, sid)["zarn-status"], "0")
                self.assertEqual(self.messages(c, sid), [echo_response(b"x")])

    def test_h2load_unary(self):
        # bench/server_h2load.sh runs the full load (100000 requests, 50 clients, 100 streams).
        n = int(os.environ.get("ZARN_H2LOAD_REQUESTS", "5000"))
        clients = os.environ.get("ZARN_H2LOAD_CLIENTS", "10")
        streams = os.environ.get("ZARN_H2LOAD_STREAMS", "10")
        body = tempfile.NamedTemporaryFile(suffix=".bin")
        body.write(zarn_message(echo_request(b"load")))
        body.flush()
        out = subprocess.run(
            ["h2load", "-n", str(n), "-c", clients, "-m", streams, "-d", body.name,
             "-H", "content-type: application/zarn", "-H", "te: trailers",
             "http://127.0.0.1:%d%sUnaryCall" % (self.probe.port, SERVICE)],
            capture_output=True, text=True, timeout=300)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        line = [l for l in out.stdout.splitlines() if l.startswith("requests:")][0]
        self.assertIn("%d succeeded, 0 failed, 0 errored" % n, line)
        if os.environ.get("ZARN_H2LOAD_VERBOSE"):
            print(out.stdout)


if __name__ == "__main__":
    unittest.main()
