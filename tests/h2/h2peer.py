# SPDX-License-Identifier: Apache-2.0
"""Scripted HTTP/2 peers for the transport tests.

A peer listens (or dials) on loopback, feeds every received byte both to a raw frame recorder
(so tests can assert exact frame sizes, flags and order) and to an h2 state machine with
validation on (so a frame a real peer would reject fails the test). Scripts drive the peer with
small verbs: wait_for(predicate), send_settings(...), send raw frames, and so on.

Every wait is bounded by a deadline; nothing here sleeps to wait.
"""

import os
import queue
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
from hyperframe.frame import Frame

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

FRAME_NAMES = {0: "DATA", 1: "HEADERS", 2: "PRIORITY", 3: "RST_STREAM", 4: "SETTINGS",
               5: "PUSH_PROMISE", 6: "PING", 7: "GOAWAY", 8: "WINDOW_UPDATE", 9: "CONTINUATION"}


class RawFrame:
    def __init__(self, ftype, flags, stream_id, payload):
        self.type = FRAME_NAMES.get(ftype, str(ftype))
        self.flags = flags
        self.stream_id = stream_id
        self.payload = payload

    @property
    def length(self):
        return len(self.payload)

    def has(self, flag):
        return bool(self.flags & flag)

    def __repr__(self):
        return "<%s stream=%d len=%d flags=0x%x>" % (self.type, self.stream_id, self.length,
                                                      self.flags)


class FrameRecorder:
    """Splits a byte stream into raw frames (after an optional client preface)."""

    def __init__(self, expect_preface):
        self.buf = b""
        self.need_preface = expect_preface
        self.frames = []
        self.preface_ok = None

    def feed(self, data):
        self.buf += data
        if self.need_preface:
            if len(self.buf) < len(PREFACE):
                return
            self.preface_ok = self.buf[:len(PREFACE)] == PREFACE
            self.buf = self.buf[len(PREFACE):]
            self.need_preface = False
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[0:3], "big")
            if len(self.buf) < 9 + length:
                return
            ftype, flags = self.buf[3], self.buf[4]
            sid = int.from_bytes(self.buf[5:9], "big") & 0x7FFFFFFF
            self.frames.append(RawFrame(ftype, flags, sid, self.buf[9:9 + length]))
            self.buf = self.buf[9 + length:]


def frame_bytes(ftype, flags, stream_id, payload=b""):
    """Builds one raw frame (for frames h2 refuses to send, good or bad)."""
    return (len(payload).to_bytes(3, "big") + bytes([ftype, flags]) +
            (stream_id & 0xFFFFFFFF).to_bytes(4, "big") + payload)


class Peer:
    """One HTTP/2 connection on loopback with a frame recorder and an h2 state machine."""

    def __init__(self, sock, server_side, validate=True):
        self.sock = sock
        self.sock.setblocking(False)
        cfg = h2.config.H2Configuration(client_side=not server_side,
                                        validate_inbound_headers=validate,
                                        validate_outbound_headers=validate,
                                        header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=cfg)
        self.recorder = FrameRecorder(expect_preface=server_side)
        self.events = []
        self.closed = False
        self.h2_error = None
        self.use_h2 = True

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def send_raw(self, data):
        self.sock.sendall(data)

    def pump(self, timeout):
        """Reads what is available within timeout; returns False once the peer closed."""
        r, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not r:
            return True
        try:
            data = self.sock.recv(1 << 20)
        except (ConnectionResetError, BlockingIOError):
            data = b""
        if not data:
            self.closed = True
            return False
        self.recorder.feed(data)
        if self.use_h2 and self.h2_error is None:
            try:
                self.events.extend(self.conn.receive_data(data))
            except Exception as e:  # a protocol violation by the code under test
                self.h2_error = e
        self.flush()
        return True

    def wait_for(self, pred, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not pred():
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out; frames: %r events: %r" %
                                     (self.recorder.frames, self.events))
            if not self.pump(min(left, 0.2)) and not pred():
                raise AssertionError("peer closed; frames: %r" % (self.recorder.frames,))

    def quiet_for(self, seconds):
        """Reads for the given time and returns the frames that arrived in it."""
        start = len(self.recorder.frames)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.closed:
            self.pump(deadline - time.monotonic())
        return self.recorder.frames[start:]

    def frames_of(self, ftype, stream_id=None):
        return [f for f in self.recorder.frames
                if f.type == ftype and (stream_id is None or f.stream_id == stream_id)]

    def events_of(self, cls):
        return [e for e in self.events if isinstance(e, cls)]


class Listener:
    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def accept(self, timeout=10.0):
        self.sock.settimeout(timeout)
        s, _ = self.sock.accept()
        return s

    def close(self):
        self.sock.close()


def bin_path(name):
    d = os.environ.get("ZARN_BIN_DIR")
    if not d:
        raise RuntimeError("ZARN_BIN_DIR is not set")
    return os.path.join(d, name)


def start_probe(name, *args, env=None):
    e = dict(os.environ)
    if env:
        e.update(env)
    return subprocess.Popen([bin_path(name)] + [str(a) for a in args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=e, text=True)


def finish_probe(p, timeout=20.0):
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        raise AssertionError("probe timed out; stderr: %s" % err)
    return p.returncode, out, err


# ---- Clients of the server transport (server_probe) ----

import hpack

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 2, 3, 4, 6, 7, 8
FLAG_END_STREAM = 0x1
FLAG_ACK = 0x1
FLAG_END_HEADERS = 0x4


class ServerProbe:
    """server_probe on a free loopback port. stop() closes its standard input, which makes it
    close every transport and exit 0 only when nothing of them is left alive."""

    def __init__(self, *flags, env=None, timeout=10.0):
        self.err = tempfile.TemporaryFile(mode="w+")
        e = dict(os.environ)
        if env:
            e.update(env)
        self.proc = subprocess.Popen([bin_path("server_probe")] + [str(f) for f in flags],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, env=e, text=True)
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            self.proc.kill()
            raise AssertionError("server_probe did not start")
        self.port = int(self.proc.stdout.readline().split()[1])
        self.rc = None

    def advance_clock(self, seconds):
        """Moves the probe's timer clock forward: its timers due within that time fire now."""
        self.proc.stdin.write("advance_ms %d\n" % int(seconds * 1000))
        self.proc.stdin.flush()

    def stderr(self):
        if self.rc is not None:
            return self.err_text
        self.err.seek(0)
        return self.err.read()

    def stop(self, timeout=30.0):
        """Returns (exit status, stderr)."""
        if self.rc is None:
            self.proc.stdin.close()
            hung = False
            try:
                self.rc = self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                hung = True
                self.proc.kill()
                self.rc = self.proc.wait()
            self.err.seek(0)
            self.err_text = self.err.read()
            self.err.close()
            self.proc.stdout.close()
            if hung:
                raise AssertionError("server_probe did not stop; stderr: %s" % self.err_text)
        return self.rc, self.err_text


class LineProbe:
    """A test-only program on a free loopback port that prints "port <n>" first and then lines
    the test waits for; standard input carries commands, its end stops the program."""

    def __init__(self, name, *flags):
        self.err = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([bin_path(name)] + list(flags),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        first = self.next_line(10)
        if not first.startswith("port "):
            raise AssertionError("probe did not start: %r" % first)
        self.port = int(first.split()[1])
        self.rc = None

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def next_line(self, timeout=10.0):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no line from the probe; stderr: %s" % self.stderr())

    def has_line(self):
        return not self.lines.empty()

    def command(self, c):
        self.proc.stdin.write(c + "\n")
        self.proc.stdin.flush()

    def alive(self):
        return self.proc.poll() is None

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def stop(self, timeout=60.0):
        """Closes standard input; returns (exit status, remaining output lines)."""
        if self.rc is None:
            self.proc.stdin.close()
            try:
                self.rc = self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("probe did not stop; stderr: %s" % self.stderr())
            self.reader.join(10)
            self.proc.stdout.close()
        out = []
        while not self.lines.empty():
            out.append(self.lines.get())
        return self.rc, out


def varint(n):
    """The protobuf base-128 encoding of a non-negative integer."""
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def zarn_message(body):
    return b"\x00" + len(body).to_bytes(4, "big") + body


def request_headers(path, extra=()):
    return [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "probe"),
            ("content-type", "application/zarn"), ("te", "trailers")] + list(extra)


def h2_client(port, settings=None):
    """A validating h2 client connection to the probe (preface and SETTINGS sent)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    peer = Peer(sock, server_side=False)
    if settings:
        peer.conn.local_settings = h2.settings.Settings(client=True, initial_values=settings)
    peer.conn.initiate_connection()
    peer.flush()
    return peer


class RawClient(Peer):
    """A client connection that sends exactly the bytes a script builds (no h2 state machine,
    so nothing is acknowledged behind the script's back)."""

    def __init__(self, port, preface=True, settings=()):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        super().__init__(sock, server_side=False)
        self.use_h2 = False
        self.enc = hpack.Encoder()
        self.dec = hpack.Decoder()
        self.decoded = {}  # frame index -> header list, decoded in wire order
        if preface:
            self.send_raw(PREFACE + self.settings_frame(settings))

    @staticmethod
    def settings_frame(settings=(), ack=False):
        payload = b"".join(k.to_bytes(2, "big") + v.to_bytes(4, "big") for k, v in settings)
        return frame_bytes(SETTINGS, FLAG_ACK if ack else 0, 0, payload)

    def headers(self, stream_id, fields, end_stream=False):
        flags = FLAG_END_HEADERS | (FLAG_END_STREAM if end_stream else 0)
        self.send_raw(frame_bytes(HEADERS, flags, stream_id, self.enc.encode(fields)))

    def data(self, stream_id, payload, end_stream=False, padding=None):
        flags = FLAG_END_STREAM if end_stream else 0
        if padding is not None:
            payload = bytes([padding]) + payload + b"\x00" * padding
            flags |= 0x8
        self.send_raw(frame_bytes(DATA, flags, stream_id, payload))

    def ping(self, data, ack=False):
        self.send_raw(frame_bytes(PING, FLAG_ACK if ack else 0, 0, data))

    def wait_closed(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("still open; frames: %r" % (self.recorder.frames,))
            self.pump(min(left, 0.2))

    def header_blocks(self, stream_id):
        """(frame, decoded fields) of every HEADERS frame of the stream (each block one frame)."""
        out = []
        for i, f in enumerate(self.recorder.frames):
            if f.type != "HEADERS":
                continue
            if i not in self.decoded:
                self.decoded[i] = [(k.decode() if isinstance(k, bytes) else k,
                                    v.decode() if isinstance(v, bytes) else v)
                                   for k, v in self.dec.decode(f.payload)]
            if f.stream_id == stream_id:
                out.append((f, self.decoded[i]))
        return out


def rst_code(frame):
    return int.from_bytes(frame.payload[0:4], "big")


def goaway_fields(frame):
    """(last stream id, error code, debug data)."""
    p = frame.payload
    return (int.from_bytes(p[0:4], "big") & 0x7FFFFFFF, int.from_bytes(p[4:8], "big"), p[8:])


def settings_fields(frame):
    p = frame.payload
    return [(int.from_bytes(p[i:i + 2], "big"), int.from_bytes(p[i + 2:i + 6], "big"))
            for i in range(0, len(p), 6)]
