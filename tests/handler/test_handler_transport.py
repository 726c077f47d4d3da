# SPDX-License-Identifier: Apache-2.0
"""A Server mounted with ServeHTTP on the generic HTTP/2 server (handler_probe), against curl,
nghttp, h2load, python3-h2 clients and the interop client, in plaintext and over TLS.

Every probe ends by closing its standard input; it must then stop and exit 0."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "h2"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import h2.events  # noqa: E402
import h2peer  # noqa: E402
import interop_matrix  # noqa: E402
from h2peer import request_headers, zarn_message  # noqa: E402

INTEROP = "/zarn.testing.TestService/"
SERVERTEST = "/zarn.servertest.TestService/"
TOOL_TIMEOUT_S = 30


varint = h2peer.varint


def field(num, payload):
    return bytes([num << 3 | 2]) + varint(len(payload)) + payload


def simple_request(response_size=0, status=None):
    m = b""
    if response_size:
        m += b"\x10" + varint(response_size)
    if status is not None:
        code, msg = status
        m += field(7, b"\x08" + varint(code) + field(2, msg.encode()))
    return m


def Probe(*flags):
    return h2peer.LineProbe("handler_probe", *flags)


def run(argv, stdin=None):
    r = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=TOOL_TIMEOUT_S)
    return r.returncode, r.stdout


class Call:
    """One call on a validating h2 client connection, with what came back."""

    def __init__(self, port, path, body=b"", extra=(), end=True):
        self.peer = h2peer.h2_client(port)
        self.sid = self.peer.conn.get_next_available_stream_id()
        self.peer.conn.send_headers(self.sid, request_headers(path, extra))
        if body or end:
            self.peer.conn.send_data(self.sid, body, end_stream=end)
        self.peer.flush()

    def ended(self):
        return any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))
                   and e.stream_id == self.sid for e in self.peer.events)

    def wait(self, timeout=10.0):
        self.peer.wait_for(self.ended, timeout)
        return self

    def headers(self, cls):
        for e in self.peer.events:
            if isinstance(e, cls) and e.stream_id == self.sid:
                return dict(e.headers)
        return None

    def body(self):
        return b"".join(e.data for e in self.peer.events
                        if isinstance(e, h2.events.DataReceived) and e.stream_id == self.sid)

    def close(self):
        self.peer.sock.close()


class ProbeTest(unittest.TestCase):
    flags = ()

    def setUp(self):
        self.probe = Probe(*self.flags)
        self.addCleanup(self.probe.err.close)
        self.addCleanup(lambda: self.assertEqual(self.probe.stop()[0], 0, self.probe.stderr()))
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def url(self, path):
        scheme = "https" if self.flags else "http"
        return "%s://127.0.0.1:%d%s" % (scheme, self.probe.port, path)

    def file(self, name, data):
        p = os.path.join(self.tmp.name, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def curl(self, *args):
        # The server answers a request it refuses before the request's body has arrived, then
        # resets the rest of the request with NO_ERROR, as HTTP/2 allows. curl 7.88 takes such a
        # reset for a framing error (exit 92) and prints nothing when it lands before curl has
        # sent its body, which a loaded machine makes likely: such a run is asked again.
        for _ in range(5):
            rc, out = run(["curl", "-s", "-k", "--max-time", "10"] + list(args))
            if rc != 92:
                break
        return out


class RefusalTest(ProbeTest):
    def test_requests_that_are_not_calls_get_500_and_the_text(self):
        zarn = ["-H", "content-type: application/zarn", "--data-binary", "x"]
        cases = [
            (["--http1.1"] + zarn, "Zarn requires HTTP/2"),
            (["--http2-prior-knowledge"], "invalid Zarn request method"),
            (["--http2-prior-knowledge", "-H", "content-type: text/plain", "-d", "x"],
             "invalid Zarn request content-type"),
            (["--http2-prior-knowledge", "-H", "content-type:", "-d", "x"],
             "invalid Zarn request content-type"),
            (["--http2-prior-knowledge", "-H", "content-type: Application/Zarn", "-d", "x"],
             "invalid Zarn request content-type"),
            (["--http2-prior-knowledge", "-H", "content-type: application/zarnx", "-d", "x"],
             "invalid Zarn request content-type"),
            (["--http2-prior-knowledge", "-H", "zarn-timeout: x"] + zarn,
             'rpc error: code = Internal desc = malformed time-out: transport: timeout string '
             'is too short: "x"'),
            (["--http2-prior-knowledge", "-H", "x-bin: !!!"] + zarn,
             "rpc error: code = Internal desc = malformed binary metadata: illegal base64 data "
             "at input byte 0"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                out = self.curl("-D", "-", *args, self.url(INTEROP + "EmptyCall")).decode()
                head, _, body = out.partition("\r\n\r\n")
                self.assertIn(" 500", head.splitlines()[0])
                self.assertIn("content-type: text/plain; charset=utf-8", head)
                self.assertEqual(body, want)

    def test_accepted_content_types(self):
        e5 = self.file("e5", b"\0" * 5)
        for ct in ("application/zarn", "application/zarn+proto", "application/zarn+",
                   "application/zarn;charset=utf-8"):
            with self.subTest(ct=ct):
                out = self.curl("--http2-prior-knowledge", "-D", "-", "--data-binary", "@" + e5,
                                "-H", "content-type: " + ct, self.url(INTEROP + "EmptyCall"))
                self.assertIn(b"HTTP/2 200", out)
                self.assertIn(b"zarn-status: 0", out)


class TLSRefusalTest(ProbeTest):
    flags = ("--tls",)

    def test_http1_over_tls_is_refused(self):
        out = self.curl("--http1.1", "-H", "content-type: application/zarn", "-d", "x",
                        self.url(INTEROP + "EmptyCall"))
        self.assertEqual(out, b"Zarn requires HTTP/2")

    def test_unary_over_tls(self):
        e5 = self.file("e5", b"\0" * 5)
        out = self.curl("--http2", "-D", "-", "--data-binary", "@" + e5, "-H",
                        "content-type: application/zarn", self.url(INTEROP + "EmptyCall"))
        self.assertIn(b"HTTP/2 200", out)
        self.assertIn(b"zarn-status: 0", out)


class CallTest(ProbeTest):
    def test_empty_call_headers_body_and_trailers(self):
        e5 = self.file("e5", b"\0" * 5)
        body = os.path.join(self.tmp.name, "body")
        out = self.curl("--http2-prior-knowledge", "-D", "-", "-o", body, "--data-binary",
                        "@" + e5, "-H", "content-type: application/zarn",
                        self.url(INTEROP + "EmptyCall")).decode()
        self.assertTrue(out.startswith("HTTP/2 200"), out)
        self.assertIn("content-type: application/zarn\r\n", out)
        self.assertIn("trailer: Zarn-Status, Zarn-Message, Zarn-Status-Details-Bin", out)
        self.assertNotIn("date:", out)
        self.assertIn("zarn-status: 0", out)
        self.assertNotIn("zarn-message", out)
        with open(body, "rb") as f:
            self.assertEqual(f.read(), b"\0" * 5)

    def test_unary_call_reply(self):
        req = self.file("u", zarn_message(simple_request(response_size=10)))
        out = self.curl("--http2-prior-knowledge", "--data-binary", "@" + req, "-H",
                        "content-type: application/zarn", self.url(INTEROP + "UnaryCall"))
        self.assertEqual(out, bytes.fromhex("000000000e0a0c120a") + b"\0" * 10)

    def test_frames_seen_by_nghttp(self):
        cases = [
            (INTEROP + "UnaryCall", zarn_message(simple_request(status=(2, "hello\nworld"))), (),
             ["zarn-status: 2", "zarn-message: hello%0Aworld"], False),
            (INTEROP + "NoSuch", zarn_message(b""), (),
             ["zarn-status: 12",
              "zarn-message: unknown method NoSuch for service zarn.testing.TestService"], False),
            (INTEROP + "UnaryCall", zarn_message(simple_request()),
             ("x-zarn-test-echo-initial: v1", "x-zarn-test-echo-trailing-bin: AQI="),
             ["x-zarn-test-echo-initial: v1", "x-zarn-test-echo-trailing-bin: AQI",
              "zarn-status: 0"], True),
        ]
        for path, body, hdrs, wants, has_data in cases:
            with self.subTest(path=path, hdrs=hdrs):
                data = self.file("d", body)
                argv = ["nghttp", "-v", "-t", "10", "-d", data, "-H",
                        "content-type: application/zarn"]
                for h in hdrs:
                    argv += ["-H", h]
                rc, out = run(argv + [self.url(path)])
                out = out.decode(errors="replace")
                for w in wants:
                    self.assertIn(w, out)
                # A header block without END_STREAM, then trailers with it: never
                # trailers-only.
                heads = [l for l in out.splitlines() if "recv HEADERS frame" in l]
                self.assertEqual(len(heads), 2, out)
                self.assertIn("flags=0x04", heads[0])
                self.assertIn("flags=0x05", heads[1])
                self.assertEqual("recv DATA frame" in out, has_data, out)

    def test_timeout_ends_a_waiting_call(self):
        start = time.monotonic()
        c = Call(self.probe.port, SERVERTEST + "UnaryCall", zarn_message(b"\x40\x01"),
                 [("zarn-timeout", "1S")]).wait(10)
        took = time.monotonic() - start
        t = c.headers(h2.events.TrailersReceived)
        c.close()
        self.assertEqual(t.get("zarn-status"), "4")
        self.assertEqual(t.get("zarn-message"), "context deadline exceeded")
        self.assertGreater(took, 0.9)
        self.assertLess(took, 5)

    def test_h2load(self):
        e5 = self.file("e5", b"\0" * 5)
        rc, out = run(["h2load", "-n", "2000", "-c", "10", "-m", "10", "-d", e5, "-H",
                       "content-type: application/zarn", self.url(INTEROP + "EmptyCall")])
        out = out.decode()
        self.assertEqual(rc, 0, out)
        self.assertIn("2000 succeeded, 0 failed, 0 errored", out)

    def test_resets_and_drops_then_graceful_stop(self):
        waiting = zarn_message(b"\x40\x01")
        for _ in range(20):
            c = Call(self.probe.port, SERVERTEST + "UnaryCall", waiting, end=False)
            c.peer.conn.reset_stream(c.sid, 8)  # CANCEL
            c.peer.flush()
            c.close()
        for _ in range(20):
            c = Call(self.probe.port, SERVERTEST + "UnaryCall", waiting, end=False)
            c.peer.wait_for(lambda: c.peer.frames_of("SETTINGS"))
            c.close()
        start = time.monotonic()
        self.probe.command("graceful")
        self.assertEqual(self.probe.next_line(10), "graceful-stop returned")
        self.assertLess(time.monotonic() - start, 10)

    def test_stop_ends_an_open_call(self):
        c = Call(self.probe.port, INTEROP + "FullDuplexCall", zarn_message(field(2, b"\x08\x01")),
                 end=False)
        c.peer.wait_for(lambda: c.body())
        start = time.monotonic()
        self.probe.command("stop")
        self.assertEqual(self.probe.next_line(5), "stop returned")
        self.assertLess(time.monotonic() - start, 5)
        c.peer.wait_for(lambda: c.ended() or c.peer.closed, 10)
        c.close()


class MendTest(ProbeTest):
    def test_graceful_stop_waits_for_the_call_and_serves_meanwhile(self):
        # A full-duplex call that has answered once and stays open until the client ends it.
        c = Call(self.probe.port, INTEROP + "FullDuplexCall", zarn_message(field(2, b"\x08\x01")),
                 end=False)
        c.peer.wait_for(lambda: c.body())
        self.probe.command("graceful")
        # New calls are still served while the old one runs.
        e = Call(self.probe.port, INTEROP + "EmptyCall", zarn_message(b"")).wait()
        self.assertEqual(e.headers(h2.events.TrailersReceived).get("zarn-status"), "0")
        e.close()
        self.assertTrue(self.probe.alive())
        self.assertTrue(self.probe.lines.empty())
        c.peer.conn.end_stream(c.sid)
        c.peer.flush()
        self.assertEqual(self.probe.next_line(10), "graceful-stop returned")
        c.wait()
        self.assertEqual(c.headers(h2.events.TrailersReceived).get("zarn-status"), "0")
        c.close()
        later = Call(self.probe.port, INTEROP + "EmptyCall", zarn_message(b"")).wait()
        t = later.headers(h2.events.TrailersReceived) or {}
        later.close()
        self.assertNotIn("zarn-status", t)

    def test_a_call_that_stops_reading_bounds_what_is_accepted(self):
        # One response after 5 s: the handler reads its request, then sleeps.
        req = field(2, b"\x08\x01\x10" + varint(5_000_000))
        c = Call(self.probe.port, INTEROP + "StreamingOutputCall", zarn_message(req), end=False)
        sent = 0
        chunk = b"\0" * 16384
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            if c.peer.conn.local_flow_control_window(c.sid) >= len(chunk):
                c.peer.conn.send_data(c.sid, chunk)
                c.peer.flush()
                sent += len(chunk)
            else:
                c.peer.pump(0.05)
        c.close()
        self.assertLess(sent, 8 << 20)


class InteropMatrixTest(unittest.TestCase):
    def test_client_cases_against_the_probe(self):
        bin_dir = os.environ.get("ZARN_BIN_DIR") or interop_matrix.default_bin_dir()
        failures = []
        for tls in (False, True):
            p = Probe(*(("--tls",) if tls else ()))
            try:
                for case, pass_line in interop_matrix.PASSING_CASES:
                    status, out = interop_matrix.run_client(bin_dir, p.port, case, tls=tls)
                    reason = interop_matrix.case_result(status, out, pass_line)
                    if reason is not None:
                        failures.append((tls, case, reason))
            finally:
                self.assertEqual(p.stop()[0], 0, p.stderr())
                p.err.close()
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
