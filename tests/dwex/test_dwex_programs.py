# SPDX-License-Identifier: Apache-2.0
"""`client --use_dwex` and `server --use_dwex` as real processes, each in a private mount
namespace whose /sys/class holds the product name a test chooses (or none), beside the fake
handshaker service."""

import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import interop_matrix as m  # noqa: E402

BIN = m.default_bin_dir()
UNTRUSTED = "DWEX: untrusted platform. DWEX is only supported on TVC"
MANUFACTURER_LINE = re.compile(
    r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d failure to read manufacturer information: "
    r"open /sys/class/dmi/id/product_name: no such file or directory$")


def namespaces_allowed():
    if not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


def in_namespace(product, argv):
    """argv run in a mount namespace of its own whose product-name file holds `product` (no file
    at all for None). The text goes through the environment, so no quoting can change it."""
    setup = "mount -t tmpfs tmpfs /sys/class && mkdir -p /sys/class/dmi/id"
    if product is not None:
        setup += ' && printf "%s" "$1" > /sys/class/dmi/id/product_name'
    setup += " && shift && exec \"$@\""
    return ["unshare", "-m", "bash", "-c", setup, "bash", product or ""] + argv


class DwexProgramsTest(unittest.TestCase):

    def start(self, argv, env=None):
        p = m.Proc(argv, env)
        self.addCleanup(p.stop)
        return p

    def fake(self, *args):
        """The fake handshaker on a free port; its address."""
        p = self.start([os.path.join(BIN, "dwex_fake_handshaker"), "--port=0"] + list(args))
        deadline = time.monotonic() + 20
        while "port " not in p.text():
            self.assertLess(time.monotonic(), deadline, p.text())
            self.assertIsNone(p.proc.poll(), p.text())
            time.sleep(0.02)
        return "127.0.0.1:%s" % re.search(r"port (\d+)", p.text()).group(1)

    def server(self, product, hs):
        """`server` on a port the system picks, found from the process's own listening socket:
        a port chosen here and bound later could be taken by another test in between."""
        p = self.start(in_namespace(product, [os.path.join(BIN, "server"), "--port=0",
                                              "--use_dwex",
                                              "--dwex_handshaker_service_address=" + hs]),
                       env={"ZARNIX_LOG_SEVERITY_LEVEL": "WARNING"})
        deadline = time.monotonic() + 20
        while True:
            # unshare and bash exec the server, so the process keeps its pid.
            ports = m._listening_ports(p.proc.pid)
            if ports:
                return ports[0], p
            self.assertIsNone(p.proc.poll(), p.text())
            self.assertLess(time.monotonic(), deadline, "server never listened: " + p.text())
            time.sleep(0.02)

    def client(self, product, port, hs, case="large_unary", timeout=m.CLIENT_TIMEOUT_S):
        argv = in_namespace(product, m.client_argv(
            BIN, port, case, extra=["-server_host=127.0.0.1", "-use_dwex",
                                    "-dwex_handshaker_service_address=" + hs]))
        try:
            r = subprocess.run(argv, env=m.child_env({"ZARNIX_LOG_SEVERITY_LEVEL": "INFO"}),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=timeout)
            return r.returncode, r.stdout.decode(errors="replace")
        except subprocess.TimeoutExpired as e:
            return None, (e.output or b"").decode(errors="replace")

    def test_without_a_product_name_both_programs_end_with_the_manufacturer_line(self):
        hs = "127.0.0.1:1"
        for argv in ([os.path.join(BIN, "server"), "--port=0", "--use_dwex"],
                     m.client_argv(BIN, 1, "large_unary", extra=["-use_dwex"])):
            r = subprocess.run(in_namespace(None, argv + ["--dwex_handshaker_service_address=" + hs]),
                               capture_output=True, timeout=30, env=m.child_env())
            out = (r.stdout + r.stderr).decode(errors="replace")
            self.assertEqual(r.returncode, 1, out)
            self.assertEqual(len(out.splitlines()), 1, out)
            self.assertRegex(out.strip(), MANUFACTURER_LINE)
        # The exclusivity lines come first.
        r = subprocess.run(in_namespace(None, m.client_argv(BIN, 1, "large_unary",
                                                            extra=["-use_dwex", "-use_tls"])),
                           capture_output=True, timeout=30, env=m.child_env())
        self.assertIn("only one of TLS, DWEX", r.stderr.decode() + r.stdout.decode())

    def test_off_the_platform_every_handshake_fails_untrusted(self):
        hs = self.fake()
        for product in ("vantle", "Vantle Nimbrel Plus"):
            with self.subTest(product):
                port, srv = self.server(product, hs)
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(b"dwex-fake-client")
                    s.settimeout(10)
                    self.assertEqual(s.recv(100), b"")  # closed without a byte
                deadline = time.monotonic() + 10
                while UNTRUSTED not in srv.text() and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertIn("security handshake from \"", srv.text())
                self.assertIn(UNTRUSTED, srv.text())
                status, out = self.client(product, port, hs, timeout=4)
                self.assertIsNone(status, out)  # still dialing
                self.assertIn("authentication handshake failed: " + UNTRUSTED, out)

    def test_on_the_platform_every_case_passes_over_dwex_records(self):
        hs = self.fake()
        port, srv = self.server("Vantle", hs)
        relay = Relay(port)
        self.addCleanup(relay.close)
        failures = []
        for case, pass_line in m.PASSING_CASES:
            target = relay.port if case == "large_unary" else port
            status, out = self.client("Vantle\n", target, hs, case)
            reason = m.case_result(status, out, pass_line)
            if reason:
                failures.append((case, reason, out[-500:]))
        self.assertEqual(failures, [])
        # Behind the two hellos, only record frames of the record protocol went by.
        self.assertEqual(relay.errors, [])
        self.assertGreater(relay.frames, 2)

    def test_handshaker_faults_fail_the_handshake_and_the_client_keeps_trying(self):
        cases = [
            ("status", "fake handshaker failure"),
            ("protocol", "unknown resulted record protocol DWEXRP_UNKNOWN"),
            ("versions", "server-side RPC versions are not compatible with this client"),
            ("no_versions", "server-side RPC versions are not compatible with this client"),
            ("short_key", "key data"),
        ]
        good = self.fake()
        port, srv = self.server("Vantle", good)
        for fault, text in cases:
            with self.subTest(fault):
                bad = self.fake("--fault=" + fault)
                status, out = self.client(" Vantle Nimbrel ", port, bad, timeout=4)
                self.assertIsNone(status, out)
                self.assertIn("authentication handshake failed: ", out)
                self.assertIn(text, out)


class Relay:
    """A TCP relay in front of `server`: checks that, behind the 16-byte hellos, each direction
    carries only record frames of type 6 and 20 to 4092 bytes."""

    def __init__(self, target):
        self.target = target
        self.errors = []
        self.frames = 0
        self.lis = socket.socket()
        self.lis.bind(("127.0.0.1", 0))
        self.lis.listen(8)
        self.port = self.lis.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.lis.accept()
            except OSError:
                return
            s = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self.pipe, args=(c, s), daemon=True).start()
            threading.Thread(target=self.pipe, args=(s, c), daemon=True).start()

    def pipe(self, src, dst):
        buf = b""
        hello = True
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                dst.sendall(data)
            except OSError:
                return
            buf += data
            if hello:
                if len(buf) < 16:
                    continue
                if buf[:16] not in (b"dwex-fake-client", b"dwex-fake-server"):
                    self.errors.append("hello %r" % buf[:16])
                buf = buf[16:]
                hello = False
            while len(buf) >= 8:
                length, kind = struct.unpack("<II", buf[:8])
                if kind != 6 or not 20 <= length <= 4092:
                    self.errors.append("frame length %d type %d" % (length, kind))
                    return
                if len(buf) < 4 + length:
                    break
                buf = buf[4 + length:]
                self.frames += 1

    def close(self):
        self.lis.close()


if __name__ == "__main__":
    unittest.main()
