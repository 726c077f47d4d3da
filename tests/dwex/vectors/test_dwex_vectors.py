# SPDX-License-Identifier: Apache-2.0
"""Known answers of the dwex record layer, through the dwex_vectors program."""

import os
import struct
import subprocess
import unittest

BIN = os.path.join(os.environ.get("ZARN_BIN_DIR", "."), "dwex_vectors")

KEY = bytes(range(44)).hex()
HELLO = b"hello".hex()
# "hello" sealed with KEY, the first frame of each direction and client frame 65536 (a new key).
CLIENT_0 = "190000000600000037f9b12df8b25c013d0126f5db8f2b2d727f234851"
SERVER_0 = "1900000006000000dea178bcd26c8978ea9653e84ea1193ecddf22a98b"
CLIENT_65536 = "1900000006000000d58b83ea623c730801db6068aa34465e50968b66b7"

AUTH = "error: message authentication failed"
INVALID_COUNTER = "error: invalid counter"
U64_MAX = 2**64 - 1


def run(*commands):
    """Runs the commands in one process; returns the output lines."""
    out = subprocess.run([BIN], input="".join(c + "\n" for c in commands), capture_output=True,
                         text=True, check=True, timeout=60).stdout
    return out.splitlines()


def seal(side, start, *plaintexts, key=KEY):
    return run(" ".join(["seal", side, key, str(start)] + [p or "-" for p in plaintexts]))


def open_frames(side, start, *frames, key=KEY):
    return run(" ".join(["open", side, key, str(start)] + list(frames)))


def with_type(frame, msg_type):
    return frame[:8] + struct.pack("<I", msg_type).hex() + frame[16:]


def flip(frame, byte):
    b = bytearray.fromhex(frame)
    b[byte] ^= 1
    return b.hex()


class SealTest(unittest.TestCase):

    def test_known_frames(self):
        for side, start, want in [("client", 0, CLIENT_0), ("server", 0, SERVER_0),
                                  ("client", 65536, CLIENT_65536)]:
            with self.subTest(side=side, start=start):
                self.assertEqual(seal(side, start, HELLO), [want])

    def test_frame_layout(self):
        # Length counts type, ciphertext and tag; the type is 6; both little-endian.
        for n in [0, 1, 4072]:
            with self.subTest(n=n):
                (frame,) = seal("client", 0, "00" * n)
                b = bytes.fromhex(frame)
                self.assertEqual(len(b), 4 + 4 + n + 16)
                self.assertEqual(struct.unpack("<II", b[:8]), (4 + n + 16, 6))

    def test_counter_advances_per_frame(self):
        # The second frame of one crypter is what a crypter started at 1 seals.
        first, second = seal("client", 0, HELLO, HELLO)
        self.assertEqual(first, CLIENT_0)
        self.assertNotEqual(second, first)
        self.assertEqual(seal("client", 1, HELLO), [second])

    def test_last_count_seals_once(self):
        out = seal("client", U64_MAX, HELLO, HELLO, HELLO)
        self.assertEqual(len(out[0]), len(CLIENT_0))
        self.assertEqual(out[1:], [INVALID_COUNTER, INVALID_COUNTER])


class OpenTest(unittest.TestCase):

    def test_known_frames_open(self):
        for side, start, frame in [("server", 0, CLIENT_0), ("client", 0, SERVER_0),
                                   ("server", 65536, CLIENT_65536)]:
            with self.subTest(side=side, start=start):
                self.assertEqual(open_frames(side, start, frame), [HELLO])

    def test_round_trip_across_rekeying(self):
        # Frames 65534..65537 of a direction: the AES key changes between the second and third.
        texts = ["-", "00", "ab" * 100, "cd" * 4072]
        frames = seal("client", 65534, *texts)
        self.assertEqual(open_frames("server", 65534, *frames), texts)

    def test_frames_that_do_not_open(self):
        # A bad frame leaves the receiving counter alone, so the frame that was due still opens.
        for name, bad in [
            ("out of order", seal("client", 1, HELLO)[0]),
            ("repeated", None),
            ("forged ciphertext", flip(CLIENT_0, 9)),
            ("forged tag", flip(CLIENT_0, 28)),
            ("other direction", SERVER_0),
            ("wrong key", seal("client", 0, HELLO, key="ff" + KEY[2:])[0]),
            ("shorter than a tag", "0800000006000000" + "00" * 4),
        ]:
            with self.subTest(name):
                if bad is None:
                    self.assertEqual(open_frames("server", 0, CLIENT_0, CLIENT_0, CLIENT_0),
                                     [HELLO, AUTH, AUTH])
                    continue
                self.assertEqual(open_frames("server", 0, bad, CLIENT_0), [AUTH, HELLO])

    def test_message_type(self):
        # Only the type's lowest byte counts; the type is not authenticated.
        cases = [(6, [HELLO]), (0x106, [HELLO]), (0xFFFFFF06, [HELLO]),
                 (7, ["error: received frame with incorrect message type 7, expected lower byte 6"]),
                 (0x600, ["error: received frame with incorrect message type 1536, "
                          "expected lower byte 6"])]
        for msg_type, want in cases:
            with self.subTest(msg_type=hex(msg_type)):
                self.assertEqual(open_frames("server", 0, with_type(CLIENT_0, msg_type)), want)

    def test_message_length_limit(self):
        # Decided from the 4 length bytes alone.
        self.assertEqual(open_frames("server", 0, struct.pack("<I", 1048577).hex()),
                         ["error: received the frame length 1048577 larger than the limit 1048576"])
        self.assertEqual(open_frames("server", 0, "ffffffff"),
                         ["error: received the frame length 4294967295 larger than the limit "
                          "1048576"])
        # The largest accepted frame: 1048576 - 4 - 16 plaintext bytes.
        big = "5a" * (1048576 - 20)
        (frame,) = seal("client", 0, big)
        self.assertEqual(frame[:8], struct.pack("<I", 1048576).hex())
        self.assertEqual(open_frames("server", 0, frame), [big])

    def test_message_length_below_type(self):
        for length in [0, 3]:
            with self.subTest(length=length):
                frame = struct.pack("<I", length).hex() + "00" * length
                (out,) = open_frames("server", 0, frame)
                self.assertTrue(out.startswith("error: "), out)
                self.assertNotEqual(out, AUTH)

    def test_last_count_opens_once(self):
        frames = seal("client", U64_MAX, HELLO)
        self.assertEqual(open_frames("server", U64_MAX, frames[0], frames[0]),
                         [HELLO, INVALID_COUNTER])


class WriteTest(unittest.TestCase):

    def write(self, n):
        writes, lengths, read = run("write %d" % n)
        return ([int(w) for w in writes.split()[1:]], [int(x) for x in lengths.split()[1:]],
                read)

    def test_write_batches(self):
        for n, want_writes, want_lengths in [
            (1, [25], [21]),
            (4072, [4096], [4092]),
            (4073, [4121], [4092, 21]),
            (521216, [524288], [4092] * 128),
            (521217, [524288, 25], [4092] * 128 + [21]),
            (1048576, [524288, 524288, 6192], [4092] * 257 + [2092]),
        ]:
            with self.subTest(n=n):
                writes, lengths, read = self.write(n)
                self.assertEqual(writes, want_writes)
                self.assertEqual(lengths, want_lengths)
                self.assertEqual(read, "read %d" % n)

    def test_empty_write_writes_nothing(self):
        self.assertEqual(run("write 0"), ["writes", "lengths", "read 0"])


class KeySizeTest(unittest.TestCase):

    def test_key_sizes(self):
        for n, want in [(0, "dwex/conn: invalid key size 0"),
                        (43, "dwex/conn: invalid key size 43"), (44, "ok"),
                        (45, "dwex/conn: invalid key size 45")]:
            with self.subTest(n=n):
                self.assertEqual(run("keysize %d" % n), [want])


if __name__ == "__main__":
    unittest.main()
