# SPDX-License-Identifier: Apache-2.0
"""The HTTP/2 server transport against scripted clients (python3-h2, raw frames) and real ones
(curl, nghttp, h2load). The transport runs inside server_probe; every test ends by stopping the
probe, which exits 0 only when every transport it made is gone (no leaked transport or stream)."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import h2.events
import h2.settings

import h2peer
from h2peer import RawClient, request_headers, zarn_message

BDP_PING = bytes([0x02, 0x04, 0x10, 0x10, 0x09, 0x0E, 0x07, 0x07])
DRAIN_PING = bytes([1, 6, 1, 8, 0, 3, 3, 9])
NO_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, REFUSED_STREAM, ENHANCE_YOUR_CALM = 0, 2, 3, 7, 11


class ProbeTest(unittest.TestCase):
    """Starts a probe per test and checks its clean exit at the end."""

    probe_flags = ()

    def start(self, *flags, env=None):
        probe = h2peer.ServerProbe(*(self.probe_flags + flags), env=env)
        self.addCleanup(self.stop_probe, probe)
        return probe

    def stop_probe(self, probe):
        rc, err = probe.stop()
        self.assertEqual(rc, 0, err)
        # Sanitizer builds of the probe report here (undefined behaviour does not fail the exit).
        self.assertNotIn("runtime error:", err)
        self.assertNotIn("Sanitizer", err)

    def raw(self, probe, **kw):
        c = RawClient(probe.port, **kw)
        self.addCleanup(c.sock.close)
        return c

    def client(self, probe, settings=None):
        c = h2peer.h2_client(probe.port, settings)
        self.addCleanup(c.sock.close)
        return c

    def respond(self, c, sid, path, extra=(), end_stream=True, body=b""):
        c.headers(sid, request_headers(path, extra), end_stream=end_stream and not body)
        if body:
            c.data(sid, zarn_message(body), end_stream=end_stream)

    def stream_done(self, c, sid):
        return any(f.has(h2peer.FLAG_END_STREAM) for f in c.frames_of("HEADERS", sid)) or \
            c.frames_of("RST_STREAM", sid)

    def trailers(self, c, sid):
        return dict(c.header_blocks(sid)[-1][1])


class SetupTest(ProbeTest):

    def test_settings_go_out_before_the_client_speaks(self):
        probe = self.start()
        c = self.raw(probe, preface=False)
        c.wait_for(lambda: c.recorder.frames)
        first = c.recorder.frames[0]
        self.assertEqual((first.type, first.flags, first.length), ("SETTINGS", 0, 0))
        # Now the client's greeting; the server acknowledges its SETTINGS.
        c.send_raw(h2peer.PREFACE + RawClient.settings_frame())
        c.wait_for(lambda: any(f.has(h2peer.FLAG_ACK) for f in c.frames_of("SETTINGS")))
        self.assertEqual(c.frames_of("WINDOW_UPDATE"), [])

    def test_bad_greetings_get_settings_then_close(self):
        cases = [
            ("bogus", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
             'received bogus greeting from client: "GET / HTTP/1.1\\r\\nHost: x\\r"'),
            ("ping first", h2peer.PREFACE + h2peer.frame_bytes(h2peer.PING, 0, 0, b"12345678"),
             "saw invalid preface type *http2.PingFrame from client"),
            ("preface then close", h2peer.PREFACE, "transport: EOF\n"),
        ]
        probe = self.start()
        for name, greeting, _ in cases:
            with self.subTest(name):
                c = self.raw(probe, preface=False)
                c.send_raw(greeting)
                if name == "preface then close":
                    c.sock.shutdown(socket.SHUT_WR)
                c.wait_closed()
                self.assertEqual([f.type for f in c.recorder.frames], ["SETTINGS"])
        _, err = probe.stop()
        for name, _, text in cases:
            self.assertIn(text, err, name)

    def test_configured_settings_and_connection_window(self):
        cases = [
            ((), [], None),
            (("--initial_window=65536",), [(4, 65536)], None),
            (("--initial_window=1000",), [], None),
            (("--initial_conn_window=1048576",), [], 983041),
            (("--max_streams=2", "--max_header_list=5000"), [(3, 2), (6, 5000)], None),
        ]
        for flags, settings, conn_update in cases:
            with self.subTest(flags):
                probe = h2peer.ServerProbe(*flags)
                try:
                    c = RawClient(probe.port)
                    c.wait_for(lambda: any(f.has(h2peer.FLAG_ACK) for f in c.frames_of("SETTINGS")))
                    first = c.recorder.frames[0]
                    self.assertEqual(first.type, "SETTINGS")
                    self.assertEqual(h2peer.settings_fields(first), settings)
                    updates = c.frames_of("WINDOW_UPDATE")
                    if conn_update is None:
                        self.assertEqual(updates, [])
                    else:
                        self.assertEqual(c.recorder.frames[1].type, "WINDOW_UPDATE")
                        self.assertEqual(int.from_bytes(updates[0].payload, "big"), conn_update)
                    c.sock.close()
                finally:
                    self.stop_probe(probe)


class StreamTest(ProbeTest):

    def test_even_or_repeated_stream_id_closes_the_connection(self):
        probe = self.start()
        for bad in (3, 4):
            with self.subTest(bad):
                c = self.raw(probe)
                for sid in (1, 3, 5):
                    c.headers(sid, request_headers("/probe/Wait"))
                c.ping(b"synced!!")
                c.wait_for(lambda: c.frames_of("PING"))
                c.headers(bad, request_headers("/probe/Wait"))
                c.wait_closed()
                self.assertEqual(c.frames_of("GOAWAY"), [])
                self.assertEqual(c.frames_of("RST_STREAM"), [])

    def test_malformed_requests_are_reset_and_the_connection_stays(self):
        probe = self.start("--max_header_list=1000")
        c = self.raw(probe)
        bad_type = [(k, "text/plain" if k == "content-type" else v)
                    for k, v in request_headers("/probe/Respond")]
        c.headers(1, bad_type, end_stream=True)
        c.headers(3, request_headers("/probe/Respond", [("x-big", "b" * 2000)]), end_stream=True)
        c.headers(5, request_headers("/probe/Respond", [("zarn-timeout", "1X")]), end_stream=True)
        c.headers(7, request_headers("/probe/Respond"), end_stream=True)
        c.wait_for(lambda: self.stream_done(c, 7))
        for sid in (1, 3, 5):
            resets = c.frames_of("RST_STREAM", sid)
            self.assertEqual([h2peer.rst_code(f) for f in resets], [INTERNAL_ERROR], sid)
            self.assertEqual(c.frames_of("HEADERS", sid), [])
        self.assertEqual(self.trailers(c, 7)["zarn-status"], "0")

    def test_timeout_ends_the_handler_context(self):
        probe = self.start()
        c = self.raw(probe)
        c.headers(1, request_headers("/probe/Wait", [("zarn-timeout", "1S")]))
        c.wait_for(lambda: self.stream_done(c, 1), timeout=10)
        t = self.trailers(c, 1)
        self.assertEqual(t["zarn-status"], "4")  # DeadlineExceeded
        waited = int(t["zarn-message"].split()[1][:-2])
        self.assertGreaterEqual(waited, 950)
        self.assertLess(waited, 2000)

    def test_client_goaway_and_priority_are_ignored(self):
        probe = self.start()
        c = self.raw(probe)
        c.headers(1, request_headers("/probe/Echo"))
        c.send_raw(h2peer.frame_bytes(h2peer.PRIORITY, 0, 3, b"\x00\x00\x00\x01\x10"))
        c.send_raw(h2peer.frame_bytes(h2peer.GOAWAY, 0, 0, b"\x00\x00\x00\x00" * 2))
        c.data(1, zarn_message(b"still here"), end_stream=True)
        c.wait_for(lambda: self.stream_done(c, 1))
        self.assertEqual(c.frames_of("DATA", 1)[0].payload, zarn_message(b"still here"))
        self.assertEqual(self.trailers(c, 1)["zarn-status"], "0")

    def test_stream_limit_refuses_without_consuming_the_id(self):
        probe = self.start("--max_streams=2")
        c = self.raw(probe)
        c.headers(1, request_headers("/probe/Wait"))
        c.headers(3, request_headers("/probe/Wait"))
        c.headers(5, request_headers("/probe/Respond"), end_stream=True)
        c.wait_for(lambda: c.frames_of("RST_STREAM", 5))
        self.assertEqual(h2peer.rst_code(c.frames_of("RST_STREAM", 5)[0]), REFUSED_STREAM)
        # The client gives up stream 1; the refused id may then be used again.
        c.send_raw(h2peer.frame_bytes(h2peer.RST_STREAM, 0, 1, (8).to_bytes(4, "big")))
        c.ping(b"synced!!")
        c.wait_for(lambda: c.frames_of("PING"))
        c.headers(5, request_headers("/probe/Respond"), end_stream=True)
        c.wait_for(lambda: c.frames_of("HEADERS", 5))
        self.assertEqual(self.trailers(c, 5)["zarn-status"], "0")

    def test_malformed_block_on_a_live_stream_retires_it(self):
        # The reset must also free the stream's slot, or the table and the writer disagree and
        # the stream stays in the table forever.
        probe = self.start("--max_streams=1")
        c = self.raw(probe)
        c.headers(1, request_headers("/probe/Wait"))
        bad_type = [(k, "text/plain" if k == "content-type" else v)
                    for k, v in request_headers("/probe/Wait")]
        c.headers(1, bad_type, end_stream=True)
        c.wait_for(lambda: c.frames_of("RST_STREAM", 1))
        self.assertEqual(h2peer.rst_code(c.frames_of("RST_STREAM", 1)[0]), INTERNAL_ERROR)
        c.headers(3, request_headers("/probe/Respond"), end_stream=True)
        c.wait_for(lambda: self.stream_done(c, 3))
        self.assertEqual(c.frames_of("RST_STREAM", 3), [])
        self.assertEqual(self.trailers(c, 3)["zarn-status"], "0")

    def test_no_worker_refuses_the_stream(self):
        probe = self.start("--max_workers=2")
        c = self.raw(probe)
        for sid in (1, 3, 5):
            c.headers(sid, request_headers("/probe/Wait"))
        c.wait_for(lambda: c.frames_of("RST_STREAM", 5))
        self.assertEqual(h2peer.rst_code(c.frames_of("RST_STREAM", 5)[0]), REFUSED_STREAM)
        self.assertEqual(c.frames_of("RST_STREAM", 1) + c.frames_of("RST_STREAM", 3), [])
        c.sock.close()
        _, err = probe.stop()
        self.assertIn("refusing stream 5: no worker", err)

    def test_many_parked_streams_complete_once_released(self):
        probe = self.start()
        clients = [self.client(probe) for _ in range(4)]
        per = 500
        for c in clients:
            for i in range(per):
                sid = c.conn.get_next_available_stream_id()
                c.conn.send_headers(sid, request_headers("/probe/Echo"))
            c.flush()
        # Every handler is now parked in a blocking read of its request.
        for c in clients:
            c.quiet_for(0.2)
            self.assertEqual(c.events_of(h2.events.StreamEnded), [])
        for c in clients:
            for sid in range(1, 2 * per, 2):
                c.conn.send_data(sid, zarn_message(b"go"), end_stream=True)
            c.flush()
        for c in clients:
            c.wait_for(lambda: len(c.events_of(h2.events.StreamEnded)) == per, timeout=60)
            self.assertIsNone(c.h2_error)
            self.assertEqual(c.events_of(h2.events.StreamReset), [])
            trailers = c.events_of(h2.events.TrailersReceived)
            self.assertEqual(len(trailers), per)
            self.assertTrue(all(dict(t.headers)["zarn-status"] == "0" for t in trailers))


class FlowControlTest(ProbeTest):

    def test_first_data_returns_the_connection_window_and_starts_a_bdp_ping(self):
        probe = self.start()
        c = self.raw(probe)
        c.headers(1, request_headers("/probe/Wait"))
        c.data(1, b"x" * 100)
        c.wait_for(lambda: c.frames_of("PING"))
        after = [f for f in c.recorder.frames if f.type in ("WINDOW_UPDATE", "PING")]
        self.assertEqual([f.type for f in after], ["WINDOW_UPDATE", "PING"])
        self.assertEqual((after[0].stream_id, int.from_bytes(after[0].payload, "big")), (0, 100))
        self.assertEqual((after[1].flags, after[1].payload), (0, BDP_PING))

    def test_fixed_connection_window_returns_credit_at_a_quarter(self):
        probe = self.start("--initial_conn_window=65535")
        c = self.raw(probe)
        c.headers(1, request_headers("/probe/Wait"))
        c.data(1, b"x" * 16382)
        c.ping(b"synced!!")
        c.wait_for(lambda: c.frames_of("PING"))
        self.assertEqual(c.frames_of("WINDOW_UPDATE"), [])
        c.data(1, b"x" * 2)
        c.wait_for(lambda: c.frames_of("WINDOW_UPDATE"))
        self.assertEqual(int.from_bytes(c.frames_of("WINDOW_UPDATE")[0].payload, "big"), 16384)

    def test_padding_is_returned_at_once(self):
        probe = self.start()
        c = self.raw(probe)
        c.headers(1, request_headers("/probe/Wait"))  # never reads
        for _ in range(66):
            c.data(1, b"x", padding=250)
        c.wait_for(lambda: c.frames_of("WINDOW_UPDATE", 1))
        # 66 frames of 251 padding bytes (pad length byte included) cross a quarter window.
        self.assertEqual([int.from_bytes(f.payload, "big") for f in c.frames_of("WINDOW_UPDATE", 1)],
                         [66 * 251])

    def test_data_beyond_the_stream_window_resets_the_stream(self):
        probe = self.start()
        c = self.raw(probe)
        c.headers(1, request_headers("/probe/Wait"))
        for _ in range(3):
            c.data(1, b"x" * 16384)
        c.data(1, b"x" * 16383)  # 65535: the whole window
        c.ping(b"synced!!")
        c.wait_for(lambda: any(f.payload == b"synced!!" for f in c.frames_of("PING")))
        self.assertEqual(c.frames_of("RST_STREAM", 1), [])
        c.data(1, b"x")
        c.wait_for(lambda: c.frames_of("RST_STREAM", 1))
        self.assertEqual(h2peer.rst_code(c.frames_of("RST_STREAM", 1)[0]), FLOW_CONTROL_ERROR)
        # The connection goes on.
        c.headers(3, request_headers("/probe/Respond"), end_stream=True)
        c.wait_for(lambda: self.stream_done(c, 3))


class PingPolicyTest(ProbeTest):

    def test_too_many_pings_end_the_connection(self):
        probe = self.start()
        c = self.raw(probe)
        c.headers(1, request_headers("/probe/Wait"))
        for i in range(4):
            c.ping(bytes([i]) * 8)
        c.wait_closed()
        kinds = [(f.type, f.payload) for f in c.recorder.frames if f.type in ("PING", "GOAWAY")]
        acks = [("PING", bytes([i]) * 8) for i in range(4)]
        self.assertEqual(kinds[:4], acks)
        self.assertEqual(len(kinds), 5)
        self.assertEqual(h2peer.goaway_fields(c.frames_of("GOAWAY")[0]),
                         (1, ENHANCE_YOUR_CALM, b"too_many_pings"))

    def test_pings_after_response_data_are_fine(self):
        probe = self.start()
        c = self.raw(probe)
        c.headers(1, request_headers("/probe/Echo"))
        for i in range(5):
            c.ping(bytes([i]) * 8)
            c.data(1, zarn_message(b"m%d" % i))
            c.wait_for(lambda: len(c.frames_of("DATA", 1)) == i + 1)
        c.data(1, b"", end_stream=True)
        c.wait_for(lambda: self.stream_done(c, 1))
        self.assertEqual(c.frames_of("GOAWAY"), [])
        self.assertFalse(c.closed)


class ResponseTest(ProbeTest):

    def test_status_forms(self):
        probe = self.start()
        c = self.raw(probe)
        # Trailers-only, client side already ended: one HEADERS, no reset.
        self.respond(c, 1, "/probe/Respond", [("x-code", "2"), ("x-message", "hello%0Aworld")])
        # Status before the client's half-close: the trailers are followed by RST NO_ERROR.
        self.respond(c, 3, "/probe/Respond", [("x-early", "1")], end_stream=False)
        # Header metadata, then a message, then the status.
        self.respond(c, 5, "/probe/Respond", [("x-header-size", "10"), ("x-response-size", "3")])
        for sid in (1, 3, 5):
            c.wait_for(lambda: self.stream_done(c, sid))
        c.wait_for(lambda: c.frames_of("RST_STREAM", 3))

        blocks = c.header_blocks(1)
        self.assertEqual(len(blocks), 1)
        frame, fields = blocks[0]
        self.assertTrue(frame.has(h2peer.FLAG_END_STREAM))
        self.assertEqual(fields, [(":status", "200"), ("content-type", "application/zarn"),
                                  ("zarn-status", "2"), ("zarn-message", "hello%0Aworld")])
        self.assertEqual(c.frames_of("RST_STREAM", 1), [])
        self.assertEqual(h2peer.rst_code(c.frames_of("RST_STREAM", 3)[0]), NO_ERROR)

        blocks = c.header_blocks(5)
        self.assertEqual([f.has(h2peer.FLAG_END_STREAM) for f, _ in blocks], [False, True])
        self.assertEqual(blocks[0][1], [(":status", "200"), ("content-type", "application/zarn"),
                                        ("x-pad", "p" * 10)])
        self.assertEqual(blocks[1][1], [("zarn-status", "0"), ("zarn-message", "")])
        self.assertEqual([f.payload for f in c.frames_of("DATA", 5)], [zarn_message(b"zzz")])

    def test_large_message_splits_after_the_prefix(self):
        probe = self.start()
        c = self.client(probe)
        c.conn.send_headers(1, request_headers("/probe/Respond", [("x-response-size", "20000")]),
                            end_stream=True)
        c.flush()
        c.wait_for(lambda: c.events_of(h2.events.StreamEnded))
        self.assertIsNone(c.h2_error)
        self.assertEqual([f.length for f in c.frames_of("DATA", 1)], [16384, 3621])

    def test_client_header_list_limit_resets_the_stream(self):
        probe = self.start()
        c = self.raw(probe, settings=[(6, 100)])
        c.wait_for(lambda: any(f.has(h2peer.FLAG_ACK) for f in c.frames_of("SETTINGS")))
        self.respond(c, 1, "/probe/Respond", [("x-header-size", "200")])
        # Even the bare trailers-only block (":status" and content-type alone count 102).
        self.respond(c, 3, "/probe/Respond")
        for sid in (1, 3):
            c.wait_for(lambda: c.frames_of("RST_STREAM", sid))
            self.assertEqual(h2peer.rst_code(c.frames_of("RST_STREAM", sid)[0]), INTERNAL_ERROR)
            self.assertEqual(c.frames_of("HEADERS", sid), [])
        c.sock.close()
        _, err = probe.stop()
        self.assertEqual(err.count("Respond: transport: trying to send header list size larger "
                                   "than the limit set by peer"), 2, err)


class KeepaliveTest(ProbeTest):

    def test_silent_client_gets_a_ping_then_the_close(self):
        probe = self.start("--kp_time_ms=400", "--kp_timeout_ms=400")
        start = time.monotonic()
        c = self.raw(probe)
        c.wait_for(lambda: [f for f in c.frames_of("PING") if not f.has(h2peer.FLAG_ACK)])
        pinged = time.monotonic() - start
        c.wait_closed(timeout=5)
        closed = time.monotonic() - start
        self.assertEqual(c.frames_of("PING")[0].payload, bytes(8))
        self.assertGreaterEqual(pinged, 0.35)
        self.assertLess(pinged, 2 * 0.4 + 0.3)
        self.assertLess(closed, 2 * 0.4 + 0.4 + 0.3)
        self.assertEqual(c.frames_of("GOAWAY"), [])

    def test_client_that_answers_pings_stays(self):
        probe = self.start("--kp_time_ms=200", "--kp_timeout_ms=200")
        c = self.client(probe)  # h2 acknowledges every ping
        c.quiet_for(1.5)
        self.assertFalse(c.closed)
        self.assertGreaterEqual(len([f for f in c.frames_of("PING") if not f.has(1)]), 2)

    def test_max_age_drains_in_two_steps(self):
        probe = self.start("--max_age_ms=2000", "--max_age_grace_ms=1000")
        start = time.monotonic()
        c = self.raw(probe)
        c.wait_for(lambda: c.frames_of("PING"), timeout=5)
        drained = time.monotonic() - start
        self.assertGreaterEqual(drained, 1.75)
        self.assertLess(drained, 2.5)
        self.assertEqual(h2peer.goaway_fields(c.frames_of("GOAWAY")[0]), (0x7FFFFFFF, NO_ERROR, b""))
        self.assertEqual(c.frames_of("PING")[0].payload, DRAIN_PING)
        # A stream opened between the two GOAWAY frames is served.
        self.respond(c, 1, "/probe/Respond", [("x-delay-ms", "300")])
        c.ping(DRAIN_PING, ack=True)
        c.wait_for(lambda: len(c.frames_of("GOAWAY")) == 2)
        self.assertEqual(h2peer.goaway_fields(c.frames_of("GOAWAY")[1]), (1, NO_ERROR, b""))
        # After the final GOAWAY a new stream is dropped without a word.
        self.respond(c, 3, "/probe/Respond")
        c.wait_for(lambda: self.stream_done(c, 1))
        self.assertEqual(self.trailers(c, 1)["zarn-status"], "0")
        c.wait_closed(timeout=5)
        self.assertEqual(c.frames_of("HEADERS", 3) + c.frames_of("RST_STREAM", 3), [])
        # Closed by the age grace (no stream left would have closed it at the final GOAWAY).
        self.assertLess(time.monotonic() - start, drained + 1.0 + 0.5)

    def test_max_age_without_streams_closes_after_the_final_goaway(self):
        probe = self.start("--max_age_ms=2000", "--max_age_grace_ms=5000")
        c = self.raw(probe)
        c.wait_for(lambda: c.frames_of("PING"), timeout=5)
        acked = time.monotonic()
        c.ping(DRAIN_PING, ack=True)
        c.wait_closed()
        # The writer closes at the final GOAWAY, long before the grace would.
        self.assertLess(time.monotonic() - acked, 1.0)
        self.assertEqual([h2peer.goaway_fields(f) for f in c.frames_of("GOAWAY")],
                         [(0x7FFFFFFF, NO_ERROR, b""), (0, NO_ERROR, b"")])

    def test_acknowledged_drain_without_streams_closes_at_once(self):
        probe = self.start()
        c = self.raw(probe)
        self.respond(c, 1, "/probe/Drain")
        c.wait_for(lambda: c.frames_of("PING"))
        self.assertEqual(h2peer.goaway_fields(c.frames_of("GOAWAY")[0]), (0x7FFFFFFF, NO_ERROR, b""))
        c.wait_for(lambda: self.stream_done(c, 1))
        c.ping(DRAIN_PING, ack=True)
        c.ping(DRAIN_PING, ack=True)  # a second acknowledgement changes nothing
        c.wait_closed()
        self.assertEqual([h2peer.goaway_fields(f) for f in c.frames_of("GOAWAY")],
                         [(0x7FFFFFFF, NO_ERROR, b""), (1, NO_ERROR, b"")])


class RealClientTest(ProbeTest):

    def body_file(self, body):
        f = tempfile.NamedTemporaryFile(delete=False)
        f.write(body)
        f.close()
        self.addCleanup(os.unlink, f.name)
        return f.name

    def tool(self, name):
        path = shutil.which(name)
        if path is None:
            self.skipTest(name + " is not installed")
        return path

    def test_curl_and_nghttp(self):
        probe = self.start()
        url = "http://127.0.0.1:%d/probe/Echo" % probe.port
        body = self.body_file(zarn_message(b"abc"))
        curl = subprocess.run(
            [self.tool("curl"), "-sS", "-v", "--http2-prior-knowledge", "-H",
             "content-type: application/zarn", "-H", "te: trailers", "--data-binary", "@" + body,
             "-o", "-", url], capture_output=True, timeout=30)
        self.assertEqual(curl.returncode, 0, curl.stderr)
        self.assertEqual(curl.stdout, zarn_message(b"abc"))
        self.assertIn(b"< HTTP/2 200", curl.stderr)
        self.assertIn(b"< zarn-status: 0", curl.stderr)

        nghttp = subprocess.run(
            [self.tool("nghttp"), "-v", "-H", "content-type: application/zarn", "-d", body, url],
            capture_output=True, timeout=30, text=True)
        self.assertEqual(nghttp.returncode, 0, nghttp.stderr)
        self.assertRegex(nghttp.stdout, r"recv \(stream_id=\d+\) zarn-status: 0")
        self.assertIn("END_STREAM | END_HEADERS", nghttp.stdout)
        self.assertNotIn("PROTOCOL_ERROR", nghttp.stdout)

    def test_h2load(self):
        probe = self.start()
        body = self.body_file(zarn_message(b""))
        run = subprocess.run(
            [self.tool("h2load"), "-n", "20000", "-c", "50", "-m", "100", "-H",
             "content-type: application/zarn", "-d", body,
             "http://127.0.0.1:%d/probe/Echo" % probe.port],
            capture_output=True, timeout=300, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("20000 succeeded, 0 failed, 0 errored", run.stdout)


if __name__ == "__main__":
    unittest.main()
