# SPDX-License-Identifier: Apache-2.0
"""`server` and `client` as real processes: the interop matrix, the failing cases, the command
lines each program refuses, a client that starts before its server, and real HTTP/2 clients
(curl) against `server`."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import interop_matrix as m

BIN = m.default_bin_dir()


def testdata(name):
    d = os.environ.get("ZARN_TESTDATA_DIR") or os.path.join(BIN, "..", "testdata")
    return os.path.join(d, name)


def run(argv, timeout=m.CLIENT_TIMEOUT_S, env=None):
    r = subprocess.run(argv, env=m.child_env(env), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return r.returncode, r.stdout.decode(errors="replace")


def fatal_lines(out):
    return [l for l in out.splitlines() if l.startswith("FATAL: ")]


class MatrixTest(unittest.TestCase):
    def test_every_passing_case_in_plaintext_and_over_tls(self):
        lines = []
        failures = m.run_matrix(BIN, report=lines.append)
        self.assertEqual(failures, [], "\n".join(lines))


class FailingCasesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = m.Server(BIN).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def client(self, case, extra=()):
        return m.run_client(BIN, self.srv.port, case, extra=extra)

    def test_pick_first_unary_fails_since_the_server_reports_no_id(self):
        status, out = self.client("pick_first_unary")
        self.assertEqual(status, 1, out)
        self.assertEqual(len(fatal_lines(out)), 1, out)
        self.assertTrue(fatal_lines(out)[0].endswith(" iteration 0, got empty server ID"), out)

    def test_unknown_case_is_reported_after_dialing(self):
        status, out = self.client("no_such_case")
        self.assertEqual(status, 1, out)
        self.assertTrue(fatal_lines(out)[0].endswith(" Unsupported test case: no_such_case"), out)

    def test_credential_case_in_plaintext_names_its_requirement(self):
        status, out = self.client("jwt_token_creds")
        self.assertEqual(status, 1, out)
        self.assertTrue(fatal_lines(out)[0].endswith(
            " TLS credentials need to be set for jwt_token_creds test case."), out)

    @unittest.skipUnless(socket.has_ipv6, "no IPv6")
    def test_ipv6_literal_host_is_bracketed(self):
        try:
            socket.create_connection(("::1", self.srv.port), timeout=5).close()
        except OSError:
            self.skipTest("server not reachable on ::1")
        status, out = self.client("empty_unary", extra=["-server_host=::1"])
        self.assertEqual(status, 0, out)
        self.assertIn("EmptyUnaryCall done", out)

    def test_pass_line_only_at_info_severity(self):
        status, out = run(m.client_argv(BIN, self.srv.port, "empty_unary"))
        self.assertEqual((status, out), (0, ""))


class CommandLineTest(unittest.TestCase):
    """Refusals that need no peer: each exits before it dials or listens."""

    def test_bad_flags_exit_two_with_usage(self):
        for prog in ("client", "server"):
            for args in (["-no_such_flag"], ["-help"], ["stray"]):
                status, out = run([os.path.join(BIN, prog)] + args)
                self.assertEqual(status, 2, (prog, args, out))
                self.assertIn("Usage of %s:" % prog, out)
        status, out = run([os.path.join(BIN, "client"), "-server_port=ten"])
        self.assertEqual(status, 2, out)
        self.assertIn('invalid value "ten" for flag -server_port', out)

    def test_exclusive_modes(self):
        cases = [
            ("server", ["-use_tls", "-use_dwex"],
             "use_tls and use_dwex cannot be both set to true"),
            ("client", ["-use_tls", "-use_dwex"],
             "only one of TLS, DWEX, vantle default creds, or nimbrel creds can be used"),
            ("client", ["-use_dwex", "-custom_credentials_type=nimbrel_channel_creds"],
             "only one of TLS, DWEX, vantle default creds, or nimbrel creds can be used"),
            ("client", ["-custom_credentials_type=other"],
             "If set, custom_credentials_type can only be set to one of "
             "vantle_default_credentials or nimbrel_channel_creds"),
        ]
        for prog, args, line in cases:
            status, out = run([os.path.join(BIN, prog)] + args)
            self.assertEqual(status, 1, (prog, args, out))
            self.assertEqual(len(fatal_lines(out)), 1, out)
            self.assertTrue(fatal_lines(out)[0].endswith(" " + line), (prog, args, out))

    def test_credential_modes_dial_with_their_own_security(self):
        # Each mode dials the TLS server (so it did not fall back to plaintext) and then stops at
        # the case's requirement or at its credentials; none is "not available" any more.
        home = tempfile.mkdtemp(prefix="zarn-e2e-home-")
        self.addCleanup(shutil.rmtree, home, True)
        env = {"HOME": home, "SSL_CERT_FILE": testdata("ca.pem")}
        cases = [
            (["-custom_credentials_type=vantle_default_credentials",
              "-test_case=nimbrel_channel_credentials"],
             "NimbrelCreds need to be set for nimbrel_channel_credentials test case."),
            (["-custom_credentials_type=nimbrel_channel_creds",
              "-test_case=vantle_default_credentials"],
             "VantleDefaultCredentials need to be set for vantle_default_credentials test case."),
            (["-use_tls", "-use_test_ca", "-server_host_override=" + m.TEST_HOST,
              "-test_case=service_account_creds", "-service_account_key_file=/nonexistent/k.json"],
             "Failed to create JWT credentials: credentials: failed to read the service account "
             "key file: open /nonexistent/k.json: no such file or directory"),
        ]
        with m.Server(BIN, tls=True) as srv:
            for args, line in cases:
                status, out = run([os.path.join(BIN, "client"), "-server_port=%d" % srv.port]
                                  + args, timeout=30, env=env)
                self.assertEqual(status, 1, (args, out))
                self.assertEqual(len(fatal_lines(out)), 1, out)
                self.assertTrue(fatal_lines(out)[0].endswith(" " + line), (args, out))
                self.assertNotIn("not available", out)

    def test_missing_ca_file(self):
        status, out = run([os.path.join(BIN, "client"), "-use_tls", "-use_test_ca",
                           "-ca_file=/nonexistent/ca.pem"])
        self.assertEqual(status, 1, out)
        self.assertIn("Failed to create TLS credentials ", fatal_lines(out)[0])

    def test_server_bad_key_file(self):
        status, out = run([os.path.join(BIN, "server"), "-port=0", "-use_tls",
                           "-tls_key_file=" + testdata("ca.key")])
        self.assertEqual(status, 1, out)
        self.assertIn("Failed to generate credentials ", fatal_lines(out)[0])

    def test_server_port_in_use(self):
        with m.Server(BIN) as srv:
            status, out = run([os.path.join(BIN, "server"), "-port=%d" % srv.port])
        self.assertEqual(status, 1, out)
        self.assertIn("failed to listen: ", fatal_lines(out)[0])


class StartOrderTest(unittest.TestCase):
    def test_client_started_before_server_blocks_then_passes(self):
        # Until the server starts, the port belongs to a listener that closes every connection
        # at once: the blocking dial must keep trying through its back-off, not give up.
        gate = socket.socket()
        gate.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        gate.bind(("127.0.0.1", 0))
        gate.listen(8)
        port = gate.getsockname()[1]
        client = subprocess.Popen(m.client_argv(BIN, port, "large_unary",
                                                extra=["-server_host=127.0.0.1"]),
                                  env=m.child_env({"ZARNIX_LOG_SEVERITY_LEVEL": "INFO"}),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        server = None
        try:
            gate.settimeout(30)
            for _ in range(2):
                c, _ = gate.accept()
                c.close()
            gate.close()
            self.assertIsNone(client.poll(), "client ended before any server existed")
            server = subprocess.Popen([os.path.join(BIN, "server"), "-port=%d" % port],
                                      env=m.child_env(), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Back-off: 1s, 1.6s, 2.56s, ... (with jitter): a few seconds after the server is up.
            out, _ = client.communicate(timeout=30)
            out = out.decode(errors="replace")
            self.assertEqual(client.returncode, 0, out)
            self.assertIn("LargeUnaryCall done", out)
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
            if client.stdout:
                client.stdout.close()
            if server:
                server.kill()
                server.wait()


class SilentServer:
    """Accepts HTTP/2 connections, exchanges SETTINGS and answers nothing else; counts the
    connections it accepted."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.conns = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            self.conns.append(c)
            c.sendall(b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")  # SETTINGS
            c.sendall(b"\x00\x00\x00\x04\x01\x00\x00\x00\x00")  # its ACK, ahead of time

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


class CancelAfterBeginRaceTest(unittest.TestCase):
    """A call cancelled right after it began must never take its connection down, also when the
    caller and the connection's writer share one CPU: each run dials exactly once."""

    RUNS = 200

    def test_each_run_dials_once_with_the_client_on_one_cpu(self):
        cpu = min(os.sched_getaffinity(0))
        srv = SilentServer()
        self.addCleanup(srv.close)
        prefix = ["taskset", "-c", str(cpu)] if shutil.which("taskset") else []
        for i in range(self.RUNS):
            argv = prefix + m.client_argv(BIN, srv.port, "cancel_after_begin",
                                          extra=["-server_host=127.0.0.1"])
            status, out = run(argv)
            self.assertEqual(status, 0, out)
            # The accepting thread may trail the client's exit a little.
            deadline = time.monotonic() + 5
            while srv.accepted < i + 1 and time.monotonic() < deadline:
                time.sleep(0.001)
            self.assertEqual(srv.accepted, i + 1, "run %d dialled again:\n%s" % (i, out))


# A hand-made EmptyCall request body: flag 0 and length 0.
EMPTY_CALL_BODY = b"\x00\x00\x00\x00\x00"


@unittest.skipUnless(shutil.which("curl"), "curl not installed")
class CurlTest(unittest.TestCase):
    def curl(self, args, body):
        r = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", "-", "-D", "-",
                            "-H", "content-type: application/zarn", "-H", "te: trailers",
                            "--data-binary", "@-"] + args,
                           input=body, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=30)
        return r.returncode, r.stdout, r.stderr.decode(errors="replace")

    def test_prior_knowledge_empty_call_gets_status_zero(self):
        with m.Server(BIN) as srv:
            rc, out, err = self.curl(
                ["--http2-prior-knowledge",
                 "http://127.0.0.1:%d/zarn.testing.TestService/EmptyCall" % srv.port],
                EMPTY_CALL_BODY)
        self.assertEqual(rc, 0, err)
        self.assertIn(b"HTTP/2 200", out)
        # The reply is an empty message after the response header; the trailers follow it.
        head, _, rest = out.partition(b"\r\n\r\n")
        self.assertIn(b"content-type: application/zarn", head)
        self.assertTrue(rest.startswith(EMPTY_CALL_BODY), out)
        self.assertIn(b"zarn-status: 0", rest)

    def test_prior_knowledge_unknown_method_gets_unimplemented(self):
        with m.Server(BIN) as srv:
            rc, out, err = self.curl(
                ["--http2-prior-knowledge",
                 "http://127.0.0.1:%d/zarn.testing.TestService/Nope" % srv.port],
                EMPTY_CALL_BODY)
        self.assertEqual(rc, 0, err)
        self.assertIn(b"zarn-status: 12", out)

    def test_tls_negotiates_h2(self):
        with m.Server(BIN, tls=True) as srv:
            rc, out, err = self.curl(
                ["--http2", "--cacert", testdata("ca.pem"), "-v",
                 "https://localhost:%d/zarn.testing.TestService/EmptyCall" % srv.port],
                EMPTY_CALL_BODY)
        self.assertEqual(rc, 0, err)
        self.assertIn("ALPN: server accepted h2", err)
        self.assertIn(b"HTTP/2 200", out)
        self.assertIn(b"zarn-status: 0", out)


if __name__ == "__main__":
    unittest.main()
