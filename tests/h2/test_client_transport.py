# SPDX-License-Identifier: Apache-2.0
"""The HTTP/2 client transport against scripted python3-h2 servers and real peers."""

import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import h2.events
import h2.settings

import h2peer
from h2peer import frame_bytes

BDP_PING = bytes([0x02, 0x04, 0x10, 0x10, 0x09, 0x0E, 0x07, 0x07])
SETTINGS_MAX_CONCURRENT_STREAMS = 0x3
RESP = [(":status", "200"), ("content-type", "application/zarn")]


def msg(n):
    return b"\x00" + struct.pack(">I", n) + b"r" * n


def trailers(code=0, message=None):
    t = [("zarn-status", str(code))]
    if message is not None:
        t.append(("zarn-message", message))
    return t


class Server:
    """One scripted server connection for one probe run."""

    def __init__(self, test, *probe_args, settings=None, raw=False, probe_env=None,
                 validate=True):
        self.lis = h2peer.Listener()
        test.addCleanup(self.lis.close)
        self.probe = h2peer.start_probe("client_probe", "--addr=127.0.0.1:%d" % self.lis.port,
                                        *probe_args, env=probe_env)
        test.addCleanup(lambda: self.probe.kill() if self.probe.poll() is None else None)
        sock = self.lis.accept()
        test.addCleanup(sock.close)
        self.peer = h2peer.Peer(sock, server_side=True, validate=validate)
        if raw:
            self.peer.use_h2 = False
            return
        if settings is not None:
            self.peer.conn.local_settings = h2.settings.Settings(client=False,
                                                                  initial_values=settings)
        self.peer.conn.initiate_connection()
        self.peer.flush()

    def requests(self):
        return self.peer.events_of(h2.events.RequestReceived)

    def wait_requests(self, n, timeout=10.0):
        self.peer.wait_for(lambda: len(self.requests()) >= n, timeout)
        return self.requests()

    def respond(self, sid, body_sizes=(3,), code=0, message=None, headers=True):
        c = self.peer.conn
        if headers:
            c.send_headers(sid, RESP)
        for n in body_sizes:
            c.send_data(sid, msg(n))
        c.send_headers(sid, trailers(code, message), end_stream=True)
        self.peer.flush()

    def finish(self, timeout=20.0):
        rc, out, err = h2peer.finish_probe(self.probe, timeout)
        if rc != 0:
            raise AssertionError("probe exit %d: %s" % (rc, err))
        return out.splitlines()


class HeaderBlockTest(unittest.TestCase):

    def test_bare_call_sends_exactly_the_fixed_fields_in_order(self):
        s = Server(self)
        req = s.wait_requests(1)[0]
        port = s.lis.port
        self.assertEqual(req.headers, [
            (":method", "POST"), (":scheme", "http"), (":path", "/svc/M"),
            (":authority", "127.0.0.1:%d" % port), ("content-type", "application/zarn"),
            ("user-agent", "zarn-c++/probe"), ("te", "trailers")])
        s.respond(req.stream_id)
        self.assertIn("status OK ", s.finish())

    def test_deadline_and_metadata_follow_reserved_names_filtered(self):
        s = Server(self, "--timeout_ms=5000", "--md=X-Id:7", "--md=content-type:evil",
                   "--md=k-bin:\x01\x02", "--md=te:x")
        req = s.wait_requests(1)[0]
        names = [k for k, _ in req.headers]
        self.assertEqual(names[:8], [":method", ":scheme", ":path", ":authority",
                                     "content-type", "user-agent", "te", "zarn-timeout"])
        hdrs = dict(req.headers)
        self.assertRegex(hdrs["zarn-timeout"], r"^\d{1,8}[HMSmun]$")
        self.assertEqual(hdrs["x-id"], "7")
        self.assertEqual(hdrs["k-bin"], "AQI")
        self.assertEqual(names.count("content-type"), 1)
        self.assertEqual(names.count("te"), 1)
        self.assertEqual(hdrs["te"], "trailers")
        s.respond(req.stream_id)
        s.finish()


class ResponseTest(unittest.TestCase):

    def test_unary_ok_with_headers_data_and_trailers(self):
        s = Server(self)
        req = s.wait_requests(1)[0]
        c = s.peer.conn
        c.send_headers(req.stream_id, RESP + [("x-h", "1")])
        c.send_data(req.stream_id, msg(4))
        c.send_headers(req.stream_id, trailers() + [("x-t", "2")], end_stream=True)
        s.peer.flush()
        out = s.finish()
        self.assertIn("header x-h=1", out)
        self.assertIn("message 4", out)
        self.assertIn("trailer x-t=2", out)
        self.assertIn("status OK ", out)

    def test_repeated_answer_blocks_give_each_call_its_own(self):
        # An answer block the second time it comes is all table references, and from then on
        # the same bytes: each call must still get its own header, trailer and status, and a
        # block that came as trailers and then comes as a first header block is read as what it
        # is there (no :status, no content type: not an answer of the protocol).
        ok_t = trailers()
        hdr_a = RESP + [("x-h", "a")]
        plan = (
            [(hdr_a, ok_t, ["header x-h=a"], [], "status OK ")] * 3 +
            [(None, ok_t, [], [], "status Internal malformed header: missing HTTP status; "
              "transport: missing content-type field")] * 2 +
            [(RESP + [("x-h", "b")], ok_t + [("x-t", "1")], ["header x-h=b"], ["trailer x-t=1"],
              "status OK ")] +
            [(hdr_a, ok_t + [("x-t", "1")], ["header x-h=a"], ["trailer x-t=1"],
              "status OK ")] * 3 +
            [(RESP + [("x-bad-bin", "!!")], trailers(3, "a%20b"), [], [],
              "status InvalidArgument a b")] * 3 +
            [(None, RESP + trailers(5, "gone"), [], ["trailer content-type=application/zarn"],
              "status NotFound gone")] * 3 +
            [(hdr_a, ok_t, ["header x-h=a"], [], "status OK ")])
        s = Server(self, "--serial", "--streams=%d" % len(plan), validate=False)
        c = s.peer.conn
        for i, (hdr, end, _, _, _) in enumerate(plan):
            sid = s.wait_requests(i + 1)[i].stream_id
            if hdr is not None:
                c.send_headers(sid, hdr)
                c.send_data(sid, msg(3))
            c.send_headers(sid, end, end_stream=True)
            s.peer.flush()
        calls, cur = [], []
        for line in s.finish():
            cur.append(line)
            if line.startswith("unprocessed "):
                calls.append(cur)
                cur = []
        self.assertEqual(len(calls), len(plan))
        for i, (got, (hdr, _, hs, ts, st)) in enumerate(zip(calls, plan)):
            want_h = sorted(hs + (["header content-type=application/zarn"] if hdr else []))
            self.assertEqual(sorted(l for l in got if l.startswith("header ")), want_h, i)
            self.assertEqual([l for l in got if l.startswith("trailer ")], ts, i)
            self.assertIn(st, [l for l in got if l.startswith("status ")], i)
            if hdr is not None:
                self.assertIn("message 3", got, i)

    def test_trailers_only_decodes_message(self):
        s = Server(self)
        req = s.wait_requests(1)[0]
        s.peer.conn.send_headers(req.stream_id, RESP + trailers(3, "a%20b"), end_stream=True)
        s.peer.flush()
        self.assertIn("status InvalidArgument a b", s.finish())

    def test_data_with_end_stream_and_no_trailers_is_internal(self):
        s = Server(self)
        req = s.wait_requests(1)[0]
        s.peer.conn.send_headers(req.stream_id, RESP)
        s.peer.conn.send_data(req.stream_id, msg(2), end_stream=True)
        s.peer.flush()
        self.assertIn("status Internal server closed the stream without sending trailers",
                      s.finish())

    def test_headers_in_the_middle_of_a_stream_is_an_error(self):
        # The probe holds the connection a moment after the call, so the reset it queued has
        # time to leave before the probe closes the transport.
        s = Server(self, "--hold_ms=300")
        req = s.wait_requests(1)[0]
        s.peer.use_h2 = False  # h2 refuses to send this itself
        s.peer.conn.send_headers(req.stream_id, RESP)
        s.peer.flush()
        block = s.peer.conn.encoder.encode([("x-again", "1")])
        s.peer.send_raw(frame_bytes(1, 0x4, req.stream_id, block))
        out = s.finish()
        self.assertIn("status Internal a HEADERS frame cannot appear in the middle of a stream",
                      out)
        rst = s.peer.frames_of("RST_STREAM", req.stream_id)
        s.peer.quiet_for(0.1)
        rst = s.peer.frames_of("RST_STREAM", req.stream_id)
        self.assertTrue(rst and rst[0].payload == struct.pack(">I", 1))

    def test_refused_stream_is_unprocessed(self):
        s = Server(self)
        req = s.wait_requests(1)[0]
        s.peer.conn.reset_stream(req.stream_id, 7)
        s.peer.flush()
        out = s.finish()
        self.assertIn("unprocessed 1", out)
        self.assertIn("status Unavailable stream terminated by RST_STREAM with error code: "
                      "REFUSED_STREAM", out)

    def test_cancel_after_the_deadline_is_deadline_exceeded(self):
        s = Server(self, "--timeout_ms=300")
        req = s.wait_requests(1)[0]
        s.peer.quiet_for(0.5)
        # The client's own expiry may win the race; either way the call ends DeadlineExceeded.
        s.peer.send_raw(frame_bytes(3, 0, req.stream_id, struct.pack(">I", 8)))
        out = s.finish()
        self.assertTrue(any(l.startswith("status DeadlineExceeded") for l in out), out)


class GoAwayTest(unittest.TestCase):

    def goaway(self, last, code=0, debug=b""):
        return frame_bytes(7, 0, 0, struct.pack(">II", last, code) + debug)

    def test_lower_second_goaway_ends_streams_above_it_unprocessed(self):
        s = Server(self, "--streams=3")
        reqs = s.wait_requests(3)
        ids = sorted(r.stream_id for r in reqs)
        s.peer.send_raw(self.goaway(2**31 - 1))
        s.peer.send_raw(self.goaway(ids[0]))
        s.respond(ids[0])
        out = s.finish()
        self.assertEqual(out.count("unprocessed 1"), 2)
        self.assertEqual(out.count("status Unavailable the stream is rejected because server is "
                                   "draining the connection"), 2)
        self.assertIn("status OK ", out)
        self.assertIn("goaway reason 1", out)

    def test_even_or_rising_goaway_closes_the_transport(self):
        for ids in ([2], [1, 3]):
            with self.subTest(ids=ids):
                s = Server(self)
                req = s.wait_requests(1)[0]
                for last in ids:
                    s.peer.send_raw(self.goaway(last))
                out = s.finish()
                self.assertIn("status Unavailable transport is closing", out)

    def test_too_many_pings_reason(self):
        for debug, reason in ((b"too_many_pings", "2"), (b"too_many_pingz", "1")):
            with self.subTest(debug=debug):
                s = Server(self)
                req = s.wait_requests(1)[0]
                s.peer.send_raw(self.goaway(req.stream_id, 11, debug))
                s.respond(req.stream_id)
                self.assertIn("goaway reason " + reason, s.finish())


class ConnectionTest(unittest.TestCase):

    def test_pings_are_echoed(self):
        s = Server(self, "--hold_ms=100")
        req = s.wait_requests(1)[0]
        s.peer.conn.ping(b"12345678")
        s.peer.flush()
        s.peer.wait_for(lambda: s.peer.events_of(h2.events.PingAckReceived))
        self.assertEqual(s.peer.events_of(h2.events.PingAckReceived)[0].ping_data, b"12345678")
        s.respond(req.stream_id)
        s.finish()

    def test_first_server_frame_must_be_settings(self):
        s = Server(self, raw=True)
        s.peer.send_raw(frame_bytes(6, 0, 0, b"\x00" * 8))
        out = s.finish()
        # The reader starts before the preface is written, so it may close the connection
        # under the preface's write: either way the connection is refused.
        self.assertTrue(any("transport is closing" in l or "failed to write client preface" in l
                            for l in out), out)

    def test_settings_without_max_streams_lifts_the_limit(self):
        s = Server(self, "--streams=120", "--delay_ms=300", settings={})
        reqs = s.wait_requests(120)
        for r in reqs:
            s.respond(r.stream_id)
        out = s.finish()
        self.assertEqual(out.count("status OK "), 120, [l for l in out if "OK" not in l][:5])

    def test_max_concurrent_streams_one_serialises_streams(self):
        s = Server(self, "--streams=2", "--delay_ms=300",
                   settings={SETTINGS_MAX_CONCURRENT_STREAMS: 1})
        first = s.wait_requests(1)[0]
        s.peer.quiet_for(0.3)
        self.assertEqual(len(s.requests()), 1)
        s.respond(first.stream_id)
        second = s.wait_requests(2)[1]
        s.respond(second.stream_id)
        self.assertEqual(s.finish().count("status OK "), 2)

    def test_large_reply_grows_windows_with_bdp_pings(self):
        s = Server(self)
        req = s.wait_requests(1)[0]
        c = s.peer.conn
        c.send_headers(req.stream_id, RESP)
        payload = msg(4 * 1024 * 1024)
        sent = 0
        deadline = time.monotonic() + 30
        while sent < len(payload) and time.monotonic() < deadline:
            room = min(c.local_flow_control_window(req.stream_id), c.max_outbound_frame_size,
                       len(payload) - sent)
            if room > 0:
                c.send_data(req.stream_id, payload[sent:sent + room])
                sent += room
                s.peer.flush()
            else:
                s.peer.pump(0.2)
        c.send_headers(req.stream_id, trailers(), end_stream=True)
        s.peer.flush()
        out = s.finish()
        self.assertIn("message %d" % (4 * 1024 * 1024), out)
        pings = [f for f in s.peer.frames_of("PING") if f.payload == BDP_PING]
        self.assertTrue(pings)
        grown = [f for f in s.peer.frames_of("SETTINGS")
                 if len(f.payload) == 6 and f.payload[:2] == b"\x00\x04"
                 and struct.unpack(">I", f.payload[2:])[0] > 65535]
        self.assertTrue(grown)
        self.assertTrue(any(struct.unpack(">I", f.payload)[0] > 65535
                            for f in s.peer.frames_of("WINDOW_UPDATE", 0)))


class KeepaliveTest(unittest.TestCase):

    def test_silent_server_gets_a_ping_then_the_close(self):
        s = Server(self, "--keepalive_ms=1000", "--keepalive_timeout_ms=1000", raw=True)
        s.peer.send_raw(frame_bytes(4, 0, 0))  # SETTINGS, and nothing more ever
        start = time.monotonic()
        s.peer.wait_for(lambda: s.peer.frames_of("PING"), timeout=5)
        ping_at = time.monotonic() - start
        self.assertLess(ping_at, 3.0)
        s.peer.wait_for(lambda: s.peer.closed, timeout=5)
        closed_at = time.monotonic() - start
        self.assertGreater(closed_at - ping_at, 0.5)
        out = s.finish()
        self.assertIn("status Unavailable transport is closing", out)

    def test_no_ping_without_streams_until_the_first_headers(self):
        s = Server(self, "--keepalive_ms=1000", "--keepalive_timeout_ms=5000", "--delay_ms=2500",
                   raw=True)
        s.peer.send_raw(frame_bytes(4, 0, 0))
        early = s.peer.quiet_for(2.2)
        self.assertEqual([f for f in early if f.type == "PING"], [])
        s.peer.wait_for(lambda: s.peer.frames_of("HEADERS"), timeout=5)
        s.peer.wait_for(lambda: s.peer.frames_of("PING"), timeout=5)
        kinds = [f.type for f in s.peer.recorder.frames if f.type in ("HEADERS", "PING")]
        self.assertEqual(kinds[:2], ["HEADERS", "PING"])
        s.peer.sock.close()
        s.finish()


class ReceiveFlowControlTest(unittest.TestCase):

    def test_connection_window_counts_every_data_frame(self):
        s = Server(self, "--fixed_window")
        req = s.wait_requests(1)[0]
        s.peer.use_h2 = False
        # DATA on a stream the client never opened still counts against the connection.
        s.peer.send_raw(frame_bytes(0, 0, 99, b"z" * 16382))
        s.peer.quiet_for(0.2)
        self.assertEqual(s.peer.frames_of("WINDOW_UPDATE", 0), [])
        s.peer.send_raw(frame_bytes(0, 0, 99, b"z"))
        s.peer.wait_for(lambda: s.peer.frames_of("WINDOW_UPDATE", 0))
        self.assertEqual(s.peer.frames_of("WINDOW_UPDATE", 0)[0].payload, struct.pack(">I", 16383))
        s.peer.sock.close()
        s.finish()

    def test_stream_window_overrun_is_flow_control_error(self):
        s = Server(self)
        req = s.wait_requests(1)[0]
        s.peer.conn.send_headers(req.stream_id, RESP)
        s.peer.flush()
        s.peer.use_h2 = False
        for _ in range(5):
            s.peer.send_raw(frame_bytes(0, 0, req.stream_id, b"\x00" * 16384))
        s.peer.wait_for(lambda: s.peer.frames_of("RST_STREAM", req.stream_id))
        self.assertEqual(s.peer.frames_of("RST_STREAM", req.stream_id)[0].payload,
                         struct.pack(">I", 3))
        out = s.finish()
        self.assertTrue(any(l.startswith("status Internal received") for l in out), out)

    def test_padding_is_given_back_at_once(self):
        s = Server(self)
        req = s.wait_requests(1)[0]
        s.peer.conn.send_headers(req.stream_id, RESP)
        s.peer.flush()
        s.peer.use_h2 = False
        pad = 245
        payload = bytes([pad]) + msg(5) + b"\x00" * pad  # 1 + 10 + 245 = 256
        for _ in range(70):  # 70 * 246 padding bytes pass a quarter of the stream window
            s.peer.send_raw(frame_bytes(0, 0x8, req.stream_id, payload))
        s.peer.wait_for(lambda: s.peer.frames_of("WINDOW_UPDATE", req.stream_id))
        s.peer.sock.close()
        s.finish()


class RealPeerTest(unittest.TestCase):

    def start_nghttpd(self, tls):
        port = socket.socket()
        port.bind(("127.0.0.1", 0))
        p = port.getsockname()[1]
        port.close()
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        args = ["nghttpd", "-d", d, "--address=127.0.0.1", str(p)]
        if tls:
            td = os.environ["ZARN_TESTDATA_DIR"]
            args += [os.path.join(td, "server1.key"), os.path.join(td, "server1.pem")]
        else:
            args.insert(1, "--no-tls")
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.kill)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", p), timeout=1).close()
                return p
            except OSError:
                time.sleep(0.05)
        self.fail("nghttpd did not start")

    def probe(self, *args):
        proc = h2peer.start_probe("client_probe", *args)
        rc, out, err = h2peer.finish_probe(proc)
        self.assertEqual(rc, 0, err)
        return out.splitlines()

    def test_unknown_path_is_unimplemented_in_plaintext_and_tls(self):
        td = os.environ["ZARN_TESTDATA_DIR"]
        for tls in (False, True):
            with self.subTest(tls=tls):
                p = self.start_nghttpd(tls)
                args = ["--addr=127.0.0.1:%d" % p]
                if tls:
                    args += ["--ca=" + os.path.join(td, "ca.pem"), "--authority=localhost:%d" % p]
                out = self.probe(*args)
                self.assertTrue(any(l.startswith("status Unimplemented Not Found: HTTP status "
                                                 "code 404; transport: ") for l in out), out)

    def test_wrong_ca_and_refused_dial(self):
        td = os.environ["ZARN_TESTDATA_DIR"]
        p = self.start_nghttpd(True)
        out = self.probe("--addr=127.0.0.1:%d" % p, "--ca=" + os.path.join(td, "other_ca.pem"))
        self.assertTrue(any(l.startswith('transport error: connection error: desc = '
                                         '"transport: authentication handshake failed: ')
                            for l in out), out)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]
        s.close()
        out = self.probe("--addr=127.0.0.1:%d" % closed_port)
        self.assertTrue(any(l.startswith('transport error: connection error: desc = '
                                         '"transport: Error while dialing dial tcp ')
                            for l in out), out)


if __name__ == "__main__":
    unittest.main()
