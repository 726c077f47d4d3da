# SPDX-License-Identifier: Apache-2.0
"""Scripted HTTP/2 peers for the transport tests.

A peer listens (or dials) on loopback, feeds every received byte both to a raw frame recorder
(so tests can assert exact frame sizes, flags and order) and to an h2 state machine with
validation on (so a frame a real peer would reject fails the test). Scripts drive the peer with
small verbs: wait_for(predicate), send_settings(...), send raw frames, and so on.

Every wait is bounded by a deadline; nothing here sleeps to wait.
"""

import os
import select
import socket
import struct
import subprocess
import sys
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
