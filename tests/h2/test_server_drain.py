# SPDX-License-Identifier: Apache-2.0
"""The server transport's idle drain and the drain's fallback when its ping is never
acknowledged: the fallback's minute is passed by moving the probe's timer clock."""

import time
import unittest

import h2peer
from h2peer import RawClient, request_headers

DRAIN_PING = bytes([1, 6, 1, 8, 0, 3, 3, 9])


class DrainFallbackTest(unittest.TestCase):

    def stop_probe(self, probe):
        rc, err = probe.stop()
        self.assertEqual(rc, 0, err)
        self.assertNotIn("runtime error:", err)
        self.assertNotIn("Sanitizer", err)

    def test_idle_drain_waits_for_streams_and_falls_back_after_a_minute(self):
        probe = h2peer.ServerProbe("--max_idle_ms=1000")
        self.addCleanup(self.stop_probe, probe)
        start = time.monotonic()
        c = RawClient(probe.port)
        self.addCleanup(c.sock.close)
        # A stream that ends at 0.8 s postpones the idle drain to a whole period after it.
        c.headers(1, request_headers("/probe/Respond", [("x-delay-ms", "800")]), end_stream=True)
        c.wait_for(lambda: c.frames_of("GOAWAY"), timeout=5)
        heads_up = time.monotonic() - start
        self.assertGreaterEqual(heads_up, 1.7)
        self.assertLess(heads_up, 2.5)
        self.assertEqual(h2peer.goaway_fields(c.frames_of("GOAWAY")[0]), (0x7FFFFFFF, 0, b""))
        c.wait_for(lambda: c.frames_of("PING"))
        self.assertEqual(c.frames_of("PING")[0].payload, DRAIN_PING)
        # The ping stays unanswered: the final GOAWAY comes after the fixed minute, not before.
        probe.advance_clock(59)
        c.quiet_for(0.3)
        self.assertEqual(len(c.frames_of("GOAWAY")), 1)
        probe.advance_clock(1.5)
        c.wait_for(lambda: len(c.frames_of("GOAWAY")) == 2, timeout=5)
        self.assertEqual(h2peer.goaway_fields(c.frames_of("GOAWAY")[1]), (1, 0, b""))
        c.wait_closed()


if __name__ == "__main__":
    unittest.main()
