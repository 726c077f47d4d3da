# SPDX-License-Identifier: Apache-2.0
"""Calls over the channel (calls_probe) against scripted python3-h2 servers that record what
they receive: unary and streaming calls, call options, exactly-once ends, transparent and policy
retries, the replay buffer, and streams on one subchannel."""

import json
import os
import sys
import time
import unittest

import h2.events

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "h2"))
import h2peer  # noqa: E402

RESP = [(":status", "200"), ("content-type", "application/zarn")]
REFUSED_STREAM = 0x7
CANCEL = 0x8
UNAVAILABLE = 14
PROTOCOL_VIOLATION = "zarn: client streaming protocol violation: get <nil>, want <EOF>"


varint = h2peer.varint


def reply(n):
    """A framed vantle.rpc.Status whose message field has n bytes."""
    body = b"\x12" + varint(n) + b"r" * n if n else b""
    return b"\x00" + len(body).to_bytes(4, "big") + body


def request_len(n):
    """Frame bytes of the probe's request with an n-byte message field."""
    return 5 + 1 + len(varint(n)) + n


def service_config(retry=None, throttle=False, **method):
    mc = {"name": [{"service": "calls.Test"}]}
    mc.update(method)
    if retry is not None:
        policy = {"maxAttempts": 3, "initialBackoff": "0.01s", "maxBackoff": "0.02s",
                  "backoffMultiplier": 1, "retryableStatusCodes": ["UNAVAILABLE"]}
        policy.update(retry)
        mc["retryPolicy"] = policy
    sc = {"methodConfig": [mc]}
    if throttle:
        sc["retryThrottling"] = {"maxTokens": 10, "tokenRatio": 0.5}
    return "--service_config=" + json.dumps(sc)


RETRY_ON = {"ZARNIX_RETRY": "on", "ZARNIX_LOG_SEVERITY_LEVEL": "info"}


class Server:
    """One scripted server connection for one probe run. Received DATA is acknowledged as it
    comes, so flow control never stalls the client."""

    def __init__(self, test, *probe_args, env=None):
        self.test = test
        self.lis = h2peer.Listener()
        test.addCleanup(self.lis.close)
        self.probe = h2peer.start_probe("calls_probe", "--addr=127.0.0.1:%d" % self.lis.port,
                                        *probe_args, env=env)
        test.addCleanup(lambda: self.probe.kill() if self.probe.poll() is None else None)
        sock = self.lis.accept()
        test.addCleanup(sock.close)
        self.peer = h2peer.Peer(sock, server_side=True)
        self.peer.conn.initiate_connection()
        self.peer.flush()
        self.acked = 0
        self.answered = set()

    # ---- waiting ----

    def _ack(self):
        events = self.peer.events
        for e in events[self.acked:]:
            if isinstance(e, h2.events.DataReceived) and e.flow_controlled_length:
                try:
                    self.peer.conn.acknowledge_received_data(e.flow_controlled_length,
                                                             e.stream_id)
                except Exception:  # the stream may have been reset since
                    pass
        self.acked = len(events)
        self.peer.flush()

    def wait(self, pred, timeout=10.0):
        def check():
            self._ack()
            return pred()
        self.peer.wait_for(check, timeout)

    def requests(self):
        return self.peer.events_of(h2.events.RequestReceived)

    def wait_requests(self, n, timeout=10.0):
        self.wait(lambda: len(self.requests()) >= n, timeout)
        return self.requests()

    def ended(self, sid):
        return any(e.stream_id == sid for e in self.peer.events_of(h2.events.StreamEnded))

    def wait_ended(self, sid):
        self.wait(lambda: self.ended(sid))

    def resets(self):
        return [(e.stream_id, e.error_code) for e in self.peer.events_of(h2.events.StreamReset)]

    def data_len(self, sid):
        return sum(len(e.data) for e in self.peer.events_of(h2.events.DataReceived)
                   if e.stream_id == sid)

    @staticmethod
    def header(req, name):
        return [v for k, v in req.headers if k == name]

    # ---- answering ----

    def trailers_only(self, sid, code, extra=()):
        self.peer.conn.send_headers(sid, RESP + [("zarn-status", str(code))] + list(extra),
                                    end_stream=True)
        self.peer.flush()

    def respond(self, sid, bodies=(3,), code=0, message=None, headers=(), trailers=()):
        c = self.peer.conn
        c.send_headers(sid, RESP + list(headers))
        for n in bodies:
            c.send_data(sid, reply(n))
        t = [("zarn-status", str(code))]
        if message is not None:
            t.append(("zarn-message", message))
        c.send_headers(sid, t + list(trailers), end_stream=True)
        self.peer.flush()

    def answer_each(self, fn, count):
        """Answers every new request with fn(sid) until `count` have come."""
        def step():
            for r in self.requests():
                if r.stream_id not in self.answered:
                    self.answered.add(r.stream_id)
                    fn(r.stream_id)
            return len(self.answered) >= count
        self.wait(step)

    # ---- the end ----

    def finish(self, timeout=20.0):
        """Waits for the probe (pumping meanwhile), reads the connection to its end and returns
        the probe's lines."""
        deadline = time.monotonic() + timeout
        while self.probe.poll() is None and time.monotonic() < deadline:
            self.peer.pump(0.05)
            self._ack()
        rc, out, err = h2peer.finish_probe(self.probe, max(1.0, deadline - time.monotonic()))
        self.stderr = err
        if rc != 0:
            raise AssertionError("probe exit %d: %s\n%s" % (rc, out, err))
        end = time.monotonic() + 5
        while not self.peer.closed and time.monotonic() < end:
            self.peer.pump(0.1)
        return out.splitlines()


def status_lines(lines):
    return [l for l in lines if l.startswith("status ")]


class UnaryTest(unittest.TestCase):
    def test_ok_call_with_options_stats_and_counters(self):
        s = Server(self, "--mode=unary", "--size=10", "--header_opt", "--trailer_opt",
                   "--count_after", "--stats", "--channelz")
        [req] = s.wait_requests(1)
        s.wait_ended(req.stream_id)
        s.respond(req.stream_id, bodies=(7,), headers=[("x-h", "hv")],
                  trailers=[("x-t", "tv")])
        lines = s.finish()
        self.assertEqual(s.header(req, ":path"), ["/calls.Test/Call"])
        self.assertEqual(s.header(req, "content-type"), ["application/zarn"])
        self.assertEqual(s.header(req, "zarn-previous-rpc-attempts"), [])
        self.assertEqual(s.data_len(req.stream_id), request_len(10))
        self.assertEqual(status_lines(lines), ["status 0 "])
        self.assertIn("reply 7", lines)
        self.assertIn("header x-h=hv", lines)
        self.assertIn("trailer x-t=tv", lines)
        self.assertNotIn("header untouched=yes", lines)
        self.assertIn("after 1", lines)
        self.assertIn("stats begin=1 end=1 end_failed=0 out=1 in=1", lines)
        self.assertIn("calls started=1 succeeded=1 failed=0", lines)

    def test_error_status_still_fills_header_and_trailer_options(self):
        s = Server(self, "--mode=unary", "--header_opt", "--trailer_opt", "--channelz")
        [req] = s.wait_requests(1)
        s.respond(req.stream_id, bodies=(), code=5, message="nope", headers=[("x-h", "1")],
                  trailers=[("x-t", "2")])
        lines = s.finish()
        self.assertEqual(status_lines(lines), ["status 5 nope"])
        self.assertIn("header x-h=1", lines)
        self.assertIn("trailer x-t=2", lines)
        self.assertIn("calls started=1 succeeded=0 failed=1", lines)

    def test_two_replies_are_a_protocol_violation(self):
        s = Server(self, "--mode=unary")
        [req] = s.wait_requests(1)
        s.respond(req.stream_id, bodies=(3, 3))
        lines = s.finish()
        self.assertEqual(status_lines(lines), ["status 2 " + PROTOCOL_VIOLATION])

    def test_limits(self):
        # The send limit is the smaller of the service config's and the call option's.
        for sc_max, opt_max, limit in ((10, 20, 10), (10, 5, 5)):
            with self.subTest(sc=sc_max, opt=opt_max):
                s = Server(self, "--mode=unary", "--size=15", "--max_send=%d" % opt_max,
                           service_config(maxRequestMessageBytes=sc_max))
                lines = s.finish()
                self.assertEqual(status_lines(lines), [
                    "status 8 trying to send message larger than max (17 vs. %d)" % limit])
        # A reply over the receive limit.
        s = Server(self, "--mode=unary", "--max_recv=4")
        [req] = s.wait_requests(1)
        s.respond(req.stream_id, bodies=(10,))
        lines = s.finish()
        self.assertEqual(status_lines(lines),
                         ["status 8 zarn: received message larger than max (12 vs. 4)"])

    def test_service_config_timeout_zero_expires_at_once(self):
        s = Server(self, "--mode=unary", service_config(timeout="0s"), "--channelz")
        lines = s.finish()
        self.assertEqual(status_lines(lines), ["status 4 context deadline exceeded"])
        self.assertEqual(s.requests(), [])
        self.assertIn("calls started=1 succeeded=0 failed=1", lines)

    def test_trace_covers_the_call(self):
        s = Server(self, "--mode=unary", "--size=2", "--trace")
        [req] = s.wait_requests(1)
        s.respond(req.stream_id, bodies=(1,))
        lines = s.finish()
        self.assertIn("trace_family zarn.Sent.Test /calls.Test/Call failed=false", lines)
        traced = [l for l in lines if l.startswith("trace ")]
        self.assertEqual(traced[0], "trace RPC: to 127.0.0.1:%d deadline:none" % s.lis.port)
        self.assertEqual(traced[1:], ['trace sent: message: "aa"', 'trace recv: message: "r"',
                                      "trace RPC: [OK]"])


class BinaryLogTest(unittest.TestCase):
    def test_calls_with_every_method_logged(self):
        # The entries go to the discarding sink; the calls must behave the same.
        env = {"ZARN_BINARY_LOG_FILTER": "*"}
        s = Server(self, "--mode=unary,server_stream,bidi_cancel", "--header_opt", env=env)
        s.answer_each(lambda sid: s.respond(sid, bodies=(2,)), 2)
        s.answer_each(lambda sid: (s.peer.conn.send_headers(sid, RESP), s.peer.flush()), 3)
        lines = s.finish()
        self.assertEqual(status_lines(lines),
                         ["status 0 ", "status 0 EOF", "status 1 context canceled"])
        self.assertEqual([l for l in lines if l.startswith("reply ") or l.startswith("recv ")],
                         ["reply 2", "recv 2"])


class FailedSetupTest(unittest.TestCase):
    def test_call_without_a_stream_leaves_options_untouched(self):
        lis = h2peer.Listener()
        port = lis.port
        lis.close()  # nothing listens: the wait-for-ready call times out picking
        p = h2peer.start_probe("calls_probe", "--addr=127.0.0.1:%d" % port, "--mode=unary",
                               "--no_block", "--wait_for_ready", "--timeout_ms=200",
                               "--header_opt", "--trailer_opt", "--count_after", "--stats")
        rc, out, err = h2peer.finish_probe(p)
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertTrue(status_lines(lines)[0].startswith("status 4 "), lines)
        self.assertIn("header untouched=yes", lines)
        self.assertIn("trailer untouched=yes", lines)
        self.assertIn("after 0", lines)
        # The first attempt got as far as Begin, so it reports its End too.
        self.assertIn("stats begin=1 end=1 end_failed=1 out=0 in=0", lines)


class StreamingTest(unittest.TestCase):
    def test_server_stream_to_its_end(self):
        s = Server(self, "--mode=server_stream", "--channelz", "--count_after")
        [req] = s.wait_requests(1)
        s.wait_ended(req.stream_id)
        s.respond(req.stream_id, bodies=(1, 2, 3))
        lines = s.finish()
        self.assertEqual([l for l in lines if l.startswith("recv ")],
                         ["recv 1", "recv 2", "recv 3"])
        self.assertEqual(status_lines(lines), ["status 0 EOF"])
        self.assertIn("calls started=1 succeeded=1 failed=0", lines)
        self.assertIn("after 1", lines)

    def test_client_stream(self):
        s = Server(self, "--mode=client_stream", "--msgs=3", "--size=4")
        [req] = s.wait_requests(1)
        s.wait_ended(req.stream_id)
        s.respond(req.stream_id, bodies=(5,))
        lines = s.finish()
        self.assertEqual(s.data_len(req.stream_id), 3 * request_len(4))
        self.assertIn("reply 5", lines)
        self.assertEqual(status_lines(lines), ["status 0 "])

    def test_send_after_close_send(self):
        # The call ends without the server's help; the probe may be gone before its frames are.
        s = Server(self, "--mode=send_after_close")
        lines = s.finish()
        self.assertIn("send_err 13 SendMsg called after CloseSend", lines)

    def test_cancel_while_blocked_in_recv_ends_once(self):
        n = 10
        s = Server(self, "--mode=bidi_cancel", "--repeat=%d" % n, "--count_after", "--stats",
                   "--channelz")
        s.answer_each(lambda sid: (s.peer.conn.send_headers(sid, RESP), s.peer.flush()), n)
        lines = s.finish(timeout=60)
        self.assertEqual(status_lines(lines), ["status 1 context canceled"] * n)
        self.assertEqual([l for l in lines if l.startswith("ended ")], ["ended 1"] * n)
        self.assertIn("after %d" % n, lines)
        self.assertIn("stats begin=%d end=%d end_failed=%d out=%d in=0" % (n, n, n, n), lines)
        self.assertIn("calls started=%d succeeded=0 failed=%d" % (n, n), lines)
        # Each transport stream was reset.
        self.assertEqual(sorted(s.resets()), sorted((r.stream_id, CANCEL)
                                                    for r in s.requests()))

    def test_closing_the_channel_ends_open_streams(self):
        s = Server(self, "--mode=close_channel", "--count_after", "--stats")
        s.answer_each(lambda sid: (s.peer.conn.send_headers(sid, RESP), s.peer.flush()), 1)
        lines = s.finish()
        [st] = status_lines(lines)
        # The transport's own end may reach the receiver first; the call still ends once.
        self.assertRegex(st, r"^status (1 zarn: the client connection is closing|14 .*)$")
        self.assertIn("ended 1", lines)
        self.assertIn("stats begin=1 end=1 end_failed=1 out=1 in=0", lines)

    def test_closing_the_channel_ends_a_unary_call_nothing_else_could_end(self):
        # The server never answers, and the call has no deadline and no context of the caller's
        # that could end: the channel's end must still end it, once.
        s = Server(self, "--mode=unary_close")
        lines = s.finish()
        [st] = status_lines(lines)
        self.assertRegex(st, r"^status (1 zarn: the client connection is closing|14 .*)$")


class TransparentRetryTest(unittest.TestCase):
    def test_refused_stream_is_retried_on_a_new_stream(self):
        s = Server(self, "--mode=unary", "--stats")  # retries switched off
        [first] = s.wait_requests(1)
        s.peer.conn.reset_stream(first.stream_id, error_code=REFUSED_STREAM)
        s.peer.flush()
        reqs = s.wait_requests(2)
        second = reqs[1]
        s.wait_ended(second.stream_id)
        s.respond(second.stream_id, bodies=(2,))
        lines = s.finish()
        self.assertEqual(status_lines(lines), ["status 0 "])
        self.assertIn("reply 2", lines)
        self.assertGreater(second.stream_id, first.stream_id)
        self.assertEqual(s.header(second, "zarn-previous-rpc-attempts"), [])
        self.assertEqual(s.data_len(second.stream_id), request_len(3))
        self.assertEqual(len(s.requests()), 2)
        # Statistics cover the first attempt only.
        self.assertIn("stats begin=1 end=1 end_failed=1 out=1 in=0", lines)

    def test_second_refusal_is_not_retried(self):
        s = Server(self, "--mode=unary")
        s.answer_each(lambda sid: (s.peer.conn.reset_stream(sid, error_code=REFUSED_STREAM),
                                   s.peer.flush()), 2)
        lines = s.finish()
        self.assertEqual(len(s.requests()), 2)
        self.assertTrue(status_lines(lines)[0].startswith("status 14 "), lines)


class PolicyRetryTest(unittest.TestCase):
    def run_unavailable(self, *args, extra=(), env=RETRY_ON, count=1):
        s = Server(self, *args, env=env)
        s.answer_each(lambda sid: s.trailers_only(sid, UNAVAILABLE, extra), count)
        lines = s.finish()
        return s, lines

    def test_three_attempts_on_trailers_only_unavailable(self):
        s, lines = self.run_unavailable("--mode=unary", service_config(retry={}), "--stats",
                                        count=3)
        reqs = s.requests()
        self.assertEqual(len(reqs), 3)
        self.assertEqual([s.header(r, "zarn-previous-rpc-attempts") for r in reqs],
                         [[], ["1"], ["2"]])
        for r in reqs:
            self.assertEqual(s.data_len(r.stream_id), request_len(3))
        self.assertEqual(status_lines(lines), ["status 14 "])
        self.assertIn("stats begin=1 end=1 end_failed=1 out=1 in=0", lines)

    def test_switch_off_means_no_policy_retry(self):
        s, lines = self.run_unavailable("--mode=unary", service_config(retry={}),
                                        env={"ZARNIX_RETRY": "off"})
        self.assertEqual(len(s.requests()), 1)

    def test_code_not_in_policy_is_not_retried(self):
        s, lines = self.run_unavailable(
            "--mode=unary", service_config(retry={"retryableStatusCodes": ["ABORTED"]}))
        self.assertEqual(len(s.requests()), 1)

    def test_pushback(self):
        cases = [
            ([("zarn-retry-pushback-ms", "-1")],
             'INFO: .*Server retry pushback specified to abort \\("-1"\\)\\.'),
            ([("zarn-retry-pushback-ms", "1"), ("zarn-retry-pushback-ms", "2")],
             'WARNING: .*Server retry pushback specified multiple values \\(\\["1" "2"\\]\\); '
             "not retrying\\."),
        ]
        for extra, log in cases:
            with self.subTest(extra=extra):
                s, lines = self.run_unavailable("--mode=unary",
                                                service_config(retry={}, throttle=True),
                                                "--tokens", extra=extra)
                self.assertEqual(len(s.requests()), 1)
                self.assertEqual(status_lines(lines), ["status 14 "])
                self.assertIn("tokens 9", lines)  # one failure counted on the throttler
                self.assertRegex(s.stderr, log)

    def test_pushback_delay_is_waited_exactly(self):
        s = Server(self, "--mode=unary", service_config(retry={"maxAttempts": 2}),
                   env=RETRY_ON)
        [first] = s.wait_requests(1)
        s.trailers_only(first.stream_id, UNAVAILABLE, [("zarn-retry-pushback-ms", "300")])
        sent = time.monotonic()
        reqs = s.wait_requests(2)
        waited = time.monotonic() - sent
        s.trailers_only(reqs[1].stream_id, UNAVAILABLE)
        s.finish()
        self.assertGreaterEqual(waited, 0.28)
        self.assertEqual(s.header(reqs[1], "zarn-previous-rpc-attempts"), ["1"])

    def test_ending_during_a_backoff_is_prompt(self):
        # The server asks for a 20 s pause; the call ends when its context (or the channel)
        # ends, and the ending thread is never held by the call's retry.
        for step, want in (("cancel_backoff", "status 1 context canceled"),
                           ("close_backoff", "status 1 zarn: the client connection is closing")):
            with self.subTest(step=step):
                s = Server(self, "--mode=" + step, service_config(retry={}), env=RETRY_ON)
                s.answer_each(lambda sid: s.trailers_only(
                    sid, UNAVAILABLE, [("zarn-retry-pushback-ms", "20000")]), 1)
                lines = s.finish()
                self.assertEqual(len(s.requests()), 1)
                self.assertEqual(status_lines(lines), [want])
                held = int([l for l in lines if l.startswith("held_ms ")][0].split()[1])
                took = int([l for l in lines if l.startswith("took_ms ")][0].split()[1])
                self.assertLess(held, 1000)
                self.assertLess(took, 5000)

    def test_response_headers_before_the_status_stop_retries(self):
        s = Server(self, "--mode=unary", service_config(retry={}), env=RETRY_ON)
        [req] = s.wait_requests(1)
        s.respond(req.stream_id, bodies=(), code=UNAVAILABLE, message="down")
        lines = s.finish()
        self.assertEqual(len(s.requests()), 1)
        self.assertEqual(status_lines(lines), ["status 14 down"])

    def test_success_after_a_retry_credits_the_throttler(self):
        s = Server(self, "--mode=unary", service_config(retry={}, throttle=True), "--tokens",
                   env=RETRY_ON)
        [first] = s.wait_requests(1)
        s.trailers_only(first.stream_id, UNAVAILABLE)
        reqs = s.wait_requests(2)
        s.wait_ended(reqs[1].stream_id)
        s.respond(reqs[1].stream_id, bodies=(1,))
        lines = s.finish()
        self.assertEqual(status_lines(lines), ["status 0 "])
        self.assertIn("tokens 9.5", lines)  # 10 - 1 failure + 0.5 success

    def test_replay_buffer(self):
        # Frames of 5 + payload bytes each: two of 150000 pass the 262144-byte buffer (the call
        # commits and is not retried); two of 100000 fit, and are replayed on every attempt.
        for size, attempts in ((150000, 1), (100000, 3)):
            with self.subTest(size=size):
                s = Server(self, "--mode=client_stream", "--msgs=2", "--size=%d" % size,
                           service_config(retry={}), env=RETRY_ON)

                def answer(sid):
                    s.wait_ended(sid)
                    s.trailers_only(sid, UNAVAILABLE)
                s.answer_each(answer, attempts)
                lines = s.finish()
                reqs = s.requests()
                self.assertEqual(len(reqs), attempts)
                for r in reqs:
                    self.assertEqual(s.data_len(r.stream_id), 2 * request_len(size))
                self.assertEqual(status_lines(lines), ["status 14 "])

    def test_trailer_before_any_response_commits(self):
        for early, attempts in ((True, 1), (False, 3)):
            with self.subTest(commit_early=early):
                args = ["--mode=server_stream", service_config(retry={})]
                if early:
                    args.append("--commit_early")
                s, lines = self.run_unavailable(*args, count=attempts)
                self.assertEqual(len(s.requests()), attempts)
                self.assertEqual(status_lines(lines), ["status 14 "])

    def test_buffer_option_commits_smaller_streams(self):
        s = Server(self, "--mode=client_stream", "--msgs=2", "--size=100", "--buffer=150",
                   service_config(retry={}), env=RETRY_ON)

        def answer(sid):
            s.wait_ended(sid)
            s.trailers_only(sid, UNAVAILABLE)
        s.answer_each(answer, 1)
        s.finish()
        self.assertEqual(len(s.requests()), 1)


class SubchannelStreamTest(unittest.TestCase):
    def test_server_stream_on_the_subchannel(self):
        s = Server(self, "--mode=subchannel", "--count_after")
        [req] = s.wait_requests(1)
        s.wait_ended(req.stream_id)
        s.respond(req.stream_id, bodies=(4, 5), headers=[("x-h", "1")])
        lines = s.finish()
        self.assertEqual([l for l in lines if l.startswith("recv ")], ["recv 4", "recv 5"])
        self.assertEqual(status_lines(lines), ["status 0 EOF"])
        self.assertIn("subcalls started=1 succeeded=1 failed=0", lines)
        # after steps never run on such a stream.
        self.assertIn("subheader untouched=yes", lines)
        self.assertIn("after 0", lines)

    def test_subchannel_shutdown_ends_the_stream(self):
        s = Server(self, "--mode=subchannel_close")
        s.answer_each(lambda sid: (s.peer.conn.send_headers(sid, RESP), s.peer.flush()), 1)
        lines = s.finish()
        self.assertEqual(status_lines(lines), ["status 1 zarn: the SubConn is closing"])
        self.assertIn("subcalls started=1 succeeded=0 failed=1", lines)
        # The reset is queued, but the draining transport closes the connection as its last
        # stream goes, which may come first.
        self.assertTrue(s.resets() == [(s.requests()[0].stream_id, CANCEL)] or s.peer.closed)


if __name__ == "__main__":
    unittest.main()
