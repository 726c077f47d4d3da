# SPDX-License-Identifier: Apache-2.0
"""The writer loop against a real HTTP/2 peer (python3-h2 with validation on)."""

import unittest

import h2.events
import h2.settings

import h2peer

END_STREAM = 0x1
END_HEADERS = 0x4
ACK = 0x1


class LoopyTest(unittest.TestCase):

    def run_scenario(self, scenario, probe_side="client", initial_window=None):
        """Starts the probe against a fresh peer; returns (peer, probe)."""
        lis = h2peer.Listener()
        self.addCleanup(lis.close)
        probe = h2peer.start_probe("loopy_probe", lis.port, probe_side, scenario)
        self.addCleanup(lambda: probe.kill() if probe.poll() is None else None)
        sock = lis.accept()
        peer = h2peer.Peer(sock, server_side=(probe_side == "client"))
        self.addCleanup(sock.close)
        if initial_window is not None:
            peer.conn.local_settings = h2.settings.Settings(
                client=(probe_side == "server"),
                initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: initial_window})
        peer.conn.initiate_connection()
        peer.flush()
        return peer, probe

    def finish(self, peer, probe):
        self.assertIsNone(peer.h2_error)
        peer.sock.close()
        rc, _, err = h2peer.finish_probe(probe)
        self.assertEqual(rc, 0, err)

    def test_message_is_split_into_max_size_frames_with_prefix_in_first(self):
        peer, probe = self.run_scenario("data40000")
        peer.wait_for(lambda: any(f.has(END_STREAM) for f in peer.frames_of("DATA", 1)))
        data = peer.frames_of("DATA", 1)
        self.assertEqual([f.length for f in data], [16384, 16384, 7237])
        self.assertEqual(data[0].payload[:5], b"\x00\x00\x00\x9c\x40")
        self.assertEqual([f.has(END_STREAM) for f in data], [False, False, True])
        # Our SETTINGS were acknowledged.
        self.assertTrue(any(f.has(ACK) for f in peer.frames_of("SETTINGS")))
        self.finish(peer, probe)

    def test_large_header_block_uses_continuations(self):
        peer, probe = self.run_scenario("header40000")
        peer.wait_for(lambda: peer.events_of(h2.events.RequestReceived))
        frames = [f for f in peer.recorder.frames if f.type in ("HEADERS", "CONTINUATION")]
        self.assertEqual([f.type for f in frames], ["HEADERS", "CONTINUATION", "CONTINUATION"])
        self.assertEqual([f.length for f in frames[:2]], [16384, 16384])
        self.assertEqual([f.has(END_HEADERS) for f in frames], [False, False, True])
        self.assertTrue(frames[0].has(END_STREAM))
        req = peer.events_of(h2.events.RequestReceived)[0]
        self.assertEqual(len(dict(req.headers)["x-big"]), 52000)
        self.finish(peer, probe)

    def test_stream_window_stops_and_only_stream_update_resumes(self):
        peer, probe = self.run_scenario("window", initial_window=10000)
        total = lambda: sum(f.length for f in peer.frames_of("DATA", 1))
        peer.wait_for(lambda: total() == 10000)
        # A connection WINDOW_UPDATE alone does not restart the stream.
        peer.conn.increment_flow_control_window(100000)
        peer.flush()
        late = [f for f in peer.quiet_for(0.3) if f.type == "DATA"]
        self.assertEqual(late, [])
        peer.conn.increment_flow_control_window(30000, stream_id=1)
        peer.flush()
        peer.wait_for(lambda: total() == 30005)
        self.assertTrue(peer.frames_of("DATA", 1)[-1].has(END_STREAM))
        self.finish(peer, probe)

    def test_raised_initial_window_restarts_waiting_stream(self):
        peer, probe = self.run_scenario("window", initial_window=10000)
        total = lambda: sum(f.length for f in peer.frames_of("DATA", 1))
        peer.wait_for(lambda: total() == 10000)
        peer.conn.increment_flow_control_window(100000)
        peer.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 65535})
        peer.flush()
        peer.wait_for(lambda: total() == 30005)
        self.finish(peer, probe)

    def test_empty_data_takes_no_window(self):
        peer, probe = self.run_scenario("emptydata", initial_window=0)
        peer.wait_for(lambda: peer.frames_of("DATA", 1))
        f = peer.frames_of("DATA", 1)[0]
        self.assertEqual(f.length, 0)
        self.assertTrue(f.has(END_STREAM))
        self.finish(peer, probe)

    def test_server_trailers_wait_behind_data(self):
        peer, probe = self.run_scenario("trailers", probe_side="server", initial_window=10000)
        peer.conn.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":path", "/svc/M"),
                                   (":authority", "localhost"),
                                   ("content-type", "application/zarn")], end_stream=True)
        peer.flush()
        total = lambda: sum(f.length for f in peer.frames_of("DATA", 1))
        peer.wait_for(lambda: total() == 10000)
        # Trailers are not written while the data waits on the window.
        peer.quiet_for(0.2)
        self.assertEqual(len(peer.frames_of("HEADERS", 1)), 1)
        peer.conn.increment_flow_control_window(100000)
        peer.conn.increment_flow_control_window(30000, stream_id=1)
        peer.flush()
        peer.wait_for(lambda: len(peer.frames_of("HEADERS", 1)) == 2)
        kinds = [f.type for f in peer.recorder.frames if f.stream_id == 1]
        self.assertEqual(kinds[-1], "HEADERS")
        self.assertTrue(peer.frames_of("HEADERS", 1)[-1].has(END_STREAM))
        self.assertEqual(total(), 30005)
        self.finish(peer, probe)


if __name__ == "__main__":
    unittest.main()
