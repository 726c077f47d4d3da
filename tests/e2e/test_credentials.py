# SPDX-License-Identifier: Apache-2.0
"""The credential cases of `client` as real processes, against `server -use_tls` and against
cred_fixture (the test service that knows what its fake token endpoint and fake metadata server
issued). Every client runs at INFO, and no output may hold a line of the key's body or any
assertion, token, authorization value, refresh token or client secret the fixture saw."""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request
import json

import interop_matrix as m

BIN = m.default_bin_dir()
TESTDATA = os.environ.get("ZARN_TESTDATA_DIR") or os.path.join(BIN, "..", "testdata")

SA_EMAIL = "sa@fixture.test"
VM_ACCOUNT = "vm@fixture.test"
USER_ACCOUNT = "user@fixture.test"
# Several scopes in one flag; the fakes issue one of them.
SCOPES = "https://scope.test/read https://scope.test/write"
ISSUED_SCOPE = "https://scope.test/write"

# (case, pass line, kind): "tls" cases dial with -use_tls and per-call credentials, the bundle
# cases with -custom_credentials_type.
CRED_CASES = [
    ("nimbrel_creds", "NimbrelCreds done", "tls"),
    ("service_account_creds", "ServiceAccountCreds done", "tls"),
    ("jwt_token_creds", "JWTtokenCreds done", "tls"),
    ("per_rpc_creds", "PerRPCCreds done", "tls"),
    ("oauth2_auth_token", "Oauth2TokenCreds done", "tls"),
    ("vantle_default_credentials", "VantleDefaultCredentials done", "vantle_default_credentials"),
    ("nimbrel_channel_credentials", "NimbrelChannelCredentials done", "nimbrel_channel_creds"),
]

READY_TIMEOUT_S = 20

_keys = {}


def setUpModule():
    global _tmp
    _tmp = tempfile.mkdtemp(prefix="zarn-e2e-creds-")
    os.makedirs(os.path.join(_tmp, "home"))
    # The service account's keys, made here and never kept: PKCS #8 and the same key as PKCS #1.
    pkcs8 = os.path.join(_tmp, "sa.pem")
    pkcs1 = os.path.join(_tmp, "sa_pkcs1.pem")
    other = os.path.join(_tmp, "other.pem")
    for path in (pkcs8, other):
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    subprocess.run(["openssl", "rsa", "-in", pkcs8, "-traditional", "-out", pkcs1], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    _keys.update(pkcs8=pkcs8, pkcs1=pkcs1, other=other)


def tearDownModule():
    shutil.rmtree(_tmp, ignore_errors=True)


def key_body_lines():
    """The base64 lines of every key made here."""
    lines = set()
    for path in _keys.values():
        with open(path) as f:
            lines.update(l.strip() for l in f if l.strip() and not l.startswith("-----"))
    return lines


def no_proxy_get(url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=10) as r:
        return json.loads(r.read().decode())


def free_closed_port():
    """A loopback port that nothing listens on (bound and released)."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Fixture:
    """cred_fixture with the given flags; writes a service-account key file and an
    authorized_user file naming its token endpoint. Use as a context manager."""

    def __init__(self, name, key="pkcs8", tls=True, args=()):
        self.dir = tempfile.mkdtemp(prefix=name + "-", dir=_tmp)
        self.sa_json = os.path.join(self.dir, "sa.json")
        self.user_json = os.path.join(self.dir, "user.json")
        self.argv = [os.path.join(BIN, "cred_fixture"), "-sa_private_key=" + _keys[key],
                     "-sa_key_json=" + self.sa_json, "-user_json=" + self.user_json,
                     "-sa_email=" + SA_EMAIL, "-user_account=" + USER_ACCOUNT,
                     "-metadata_account=" + VM_ACCOUNT, "-metadata_scope=" + ISSUED_SCOPE]
        if tls:
            self.argv.append("-use_tls")
        self.argv += list(args)
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(self.argv, env=m.child_env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = b""
        deadline = time.monotonic() + READY_TIMEOUT_S
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            r, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if r:
                b = os.read(self.proc.stdout.fileno(), 1)
                if not b:
                    break
                line += b
        words = dict(w.split("=", 1) for w in line.decode().split()[2:] if "=" in w)
        if not line.startswith(b"cred_fixture ready ") or len(words) != 3:
            self.stop()
            raise RuntimeError("cred_fixture did not start: %r" % line)
        self.port = int(words["service"].rsplit(":", 1)[1])
        self.token_url = words["token"]
        self.metadata = words["metadata"]
        return self

    def state(self):
        return no_proxy_get(self.token_url.rsplit("/", 1)[0] + "/_fixture/state")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.proc.stdout.close()

    def __exit__(self, *exc):
        self.stop()


def client_run(port, case, kind, key_json="", account="", scope=SCOPES, env=None,
               timeout=m.CLIENT_TIMEOUT_S):
    """One client for a credential case; (exit status, output). Only loopback is reached: the
    proxy variables are dropped and HOME is an empty directory."""
    argv = [os.path.join(BIN, "client"), "-server_port=%d" % port, "-test_case=" + case,
            "-default_service_account=" + account]
    if kind == "tls":
        argv += ["-use_tls", "-use_test_ca", "-server_host_override=" + m.TEST_HOST,
                 "-service_account_key_file=" + key_json, "-oauth_scope=" + scope]
    else:
        argv += ["-custom_credentials_type=" + kind]
    full = {k: v for k, v in m.child_env().items()
            if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
            and k not in ("VANTLE_APPLICATION_CREDENTIALS", "NBX_METADATA_HOST")}
    full.update({"ZARNIX_LOG_SEVERITY_LEVEL": "INFO", "HOME": os.path.join(_tmp, "home"),
                 "SSL_CERT_FILE": os.path.join(TESTDATA, "ca.pem")})
    full.update(env or {})
    try:
        r = subprocess.run(argv, env=full, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout)
        return r.returncode, r.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        return None, (e.output or b"").decode(errors="replace")


def case_env(kind, case, fx, vantle_file=None):
    """The environment a case needs from the fakes: the metadata host for nimbrel runs, a
    credentials file for the default bundle."""
    env = {}
    if case in ("nimbrel_creds", "nimbrel_channel_credentials"):
        env["NBX_METADATA_HOST"] = fx.metadata
    if kind == "vantle_default_credentials":
        env["VANTLE_APPLICATION_CREDENTIALS"] = vantle_file or fx.sa_json
    return env


def fatal_lines(out):
    return [l for l in out.splitlines() if l.startswith("FATAL: ")]


class CredentialTest(unittest.TestCase):
    def assertNoSecrets(self, out, fx):
        for s in fx.state()["secrets"]:
            self.assertNotIn(s, out, "a secret the fixture saw reached the output")
        for l in key_body_lines():
            self.assertNotIn(l, out, "a line of the key reached the output")
        self.assertNotIn("PRIVATE KEY", out)

    def assertPasses(self, status, out, pass_line, what):
        self.assertEqual(status, 0, (what, out))
        self.assertTrue(any(l.endswith(" " + pass_line) for l in out.splitlines()), (what, out))

    def assertFailsWith(self, status, out, prefix, what):
        """Exit 1 with one fatal line whose text starts with prefix."""
        self.assertEqual(status, 1, (what, out))
        lines = fatal_lines(out)
        self.assertEqual(len(lines), 1, (what, out))
        text = lines[0].split(" ", 3)[3]
        self.assertTrue(text.startswith(prefix), (what, text))
        return text


class AgainstServerTest(CredentialTest):
    """`server` never fills the user name or scope, so the cases pass with an empty
    -default_service_account as long as the calls with their credentials succeed."""

    def test_every_credential_case_passes(self):
        with Fixture("fakes") as fx, m.Server(BIN, tls=True) as srv:
            for case, pass_line, kind in CRED_CASES:
                status, out = client_run(srv.port, case, kind, key_json=fx.sa_json,
                                         env=case_env(kind, case, fx))
                self.assertPasses(status, out, pass_line, case)
                self.assertNoSecrets(out, fx)
            st = fx.state()
        # The fakes were used: nimbrel_creds and the nimbrel bundle asked the metadata server;
        # the JWT-bearer grant served service_account_creds, per_rpc_creds, oauth2_auth_token
        # and the default bundle.
        self.assertGreaterEqual(st["metadata_requests"], 2, st)
        self.assertGreaterEqual(st["token_requests"], 4, st)


class AgainstFixtureTest(CredentialTest):
    """The fixture reports the account and scope of each token, so the flags must match."""

    def expected_account(self, case):
        if case in ("nimbrel_creds", "nimbrel_channel_credentials"):
            return VM_ACCOUNT
        return SA_EMAIL

    def test_every_credential_case_passes_with_matching_flags(self):
        for key in ("pkcs8", "pkcs1"):
            with Fixture("fx-" + key, key=key, args=["-server_id=fx-1"]) as fx:
                for case, pass_line, kind in CRED_CASES:
                    account = self.expected_account(case)
                    status, out = client_run(fx.port, case, kind, key_json=fx.sa_json,
                                             account=account, env=case_env(kind, case, fx))
                    self.assertPasses(status, out, pass_line, (key, case))
                    self.assertNoSecrets(out, fx)
                # What the no-secrets check looked for: authorization values, issued tokens and
                # JWT-bearer assertions.
                secrets = fx.state()["secrets"]
                self.assertTrue(any(s.startswith("Bearer fx.") for s in secrets), secrets)
                self.assertTrue(any(s.startswith("Bearer ey") for s in secrets), secrets)
                self.assertTrue(any(s.startswith("ey") and s.count(".") == 2 for s in secrets))

    def test_default_bundle_with_user_credentials_takes_the_refresh_grant(self):
        with Fixture("fx-user") as fx:
            status, out = client_run(
                fx.port, "vantle_default_credentials", "vantle_default_credentials",
                account=USER_ACCOUNT,
                env=case_env("vantle_default_credentials", "", fx, vantle_file=fx.user_json))
            self.assertPasses(status, out, "VantleDefaultCredentials done", "refresh")
            self.assertNoSecrets(out, fx)
            self.assertEqual(fx.state()["token_requests"], 1)

    def test_pick_first_unary_passes_against_one_fixture(self):
        with Fixture("fx-pf", tls=False, args=["-server_id=only"]) as fx:
            status, out = m.run_client(BIN, fx.port, "pick_first_unary")
        self.assertPasses(status, out, "PickFirstUnary done", "pick_first_unary")


class FailureTest(CredentialTest):
    def test_wrong_account(self):
        rows = [
            ("nimbrel_creds", "tls", 'Got user name "%s", want "b@x".' % VM_ACCOUNT),
            ("nimbrel_channel_credentials", "nimbrel_channel_creds",
             'Got user name "%s"; wanted "b@x". ' % VM_ACCOUNT),
            ("vantle_default_credentials", "vantle_default_credentials",
             'Got user name "%s"; wanted "b@x". ' % SA_EMAIL),
        ]
        with Fixture("fx-wrong") as fx:
            for case, kind, line in rows:
                status, out = client_run(fx.port, case, kind, key_json=fx.sa_json,
                                         account="b@x", env=case_env(kind, case, fx))
                text = self.assertFailsWith(status, out, line, case)
                self.assertEqual(text, line)
                self.assertNoSecrets(out, fx)

    def test_key_file_cases_name_the_path_not_the_key(self):
        with Fixture("fx-liar", args=["-username_override=intruder@x"]) as fx:
            for case in ("service_account_creds", "jwt_token_creds", "per_rpc_creds",
                         "oauth2_auth_token"):
                status, out = client_run(fx.port, case, "tls", key_json=fx.sa_json)
                line = 'Got user name "intruder@x" which is NOT a substring of "%s".' % fx.sa_json
                text = self.assertFailsWith(status, out, line, case)
                self.assertEqual(text, line)
                self.assertNoSecrets(out, fx)

    def test_scope_not_in_flag(self):
        with Fixture("fx-scope") as fx:
            status, out = client_run(fx.port, "nimbrel_creds", "tls", key_json=fx.sa_json,
                                     account=VM_ACCOUNT, scope="https://scope.test/read",
                                     env=case_env("tls", "nimbrel_creds", fx))
            text = self.assertFailsWith(status, out, "Got OAuth scope ", "scope")
            self.assertEqual(text, 'Got OAuth scope "%s" which is NOT a substring of "%s".'
                             % (ISSUED_SCOPE, "https://scope.test/read"))

    def test_refusing_token_endpoint(self):
        unauthenticated = ("/TestService/UnaryCall RPC failed: rpc error: code = Unauthenticated "
                           "desc = transport: ")
        rows = [
            ("service_account_creds", "tls", unauthenticated),
            ("vantle_default_credentials", "vantle_default_credentials", unauthenticated),
            ("per_rpc_creds", "tls", "Failed to get the token: "),
            ("oauth2_auth_token", "tls", "Failed to get the token: "),
        ]
        with Fixture("fx-refuse", args=["-token_mode=refuse"]) as fx:
            for case, kind, prefix in rows:
                status, out = client_run(fx.port, case, kind, key_json=fx.sa_json,
                                         account=SA_EMAIL, env=case_env(kind, case, fx))
                self.assertFailsWith(status, out, prefix, case)
                self.assertNoSecrets(out, fx)

    def test_dead_or_refusing_metadata_server(self):
        unauthenticated = ("/TestService/UnaryCall RPC failed: rpc error: code = Unauthenticated "
                           "desc = transport: ")
        with Fixture("fx-md", args=["-metadata_mode=refuse"]) as fx:
            dead = "127.0.0.1:%d" % free_closed_port()
            for host in (dead, fx.metadata):
                for case, kind in (("nimbrel_creds", "tls"),
                                   ("nimbrel_channel_credentials", "nimbrel_channel_creds")):
                    status, out = client_run(fx.port, case, kind, key_json=fx.sa_json,
                                             account=VM_ACCOUNT, env={"NBX_METADATA_HOST": host})
                    self.assertFailsWith(status, out, unauthenticated, (host, case))
                    self.assertNoSecrets(out, fx)
            self.assertGreaterEqual(fx.state()["metadata_requests"], 2)

    def test_token_signed_by_another_key_is_unauthenticated(self):
        # The fixture verifies self-signed tokens with the test key only.
        with Fixture("fx-other") as fx, Fixture("fx-signer", key="other") as signer:
            status, out = client_run(fx.port, "jwt_token_creds", "tls", key_json=signer.sa_json)
            self.assertFailsWith(
                status, out, "/TestService/UnaryCall RPC failed: rpc error: code = "
                "Unauthenticated desc = fixture: unknown token", "jwt")
            self.assertNoSecrets(out, fx)

    def test_broken_key_file_errors_carry_no_key_material(self):
        with Fixture("fx-broken") as fx:
            with open(fx.sa_json) as f:
                text = f.read()
            broken = os.path.join(fx.dir, "broken.json")
            with open(broken, "w") as f:
                f.write(text[: len(text) // 2])  # cut inside the private key
            rows = [("service_account_creds", "Failed to create JWT credentials: "),
                    ("jwt_token_creds", "/TestService/UnaryCall RPC failed: rpc error: code = "
                     "Unauthenticated desc = transport: "),
                    ("per_rpc_creds", "Failed to get the config: "),
                    ("oauth2_auth_token", "Failed to get the config: ")]
            for case, prefix in rows:
                status, out = client_run(fx.port, case, "tls", key_json=broken)
                self.assertFailsWith(status, out, prefix, case)
                self.assertNoSecrets(out, fx)


class BoundsTest(CredentialTest):
    def test_silent_metadata_server_fails_the_call_within_the_request_bound(self):
        # Each fetch ends after the 30 s request bound; the call's one transparent retry (an
        # attempt that never got a stream) fetches once more, so about 60 s in all.
        with Fixture("fx-hang", args=["-metadata_mode=hang"]) as fx:
            start = time.monotonic()
            status, out = client_run(fx.port, "nimbrel_creds", "tls", account=VM_ACCOUNT,
                                     env={"NBX_METADATA_HOST": fx.metadata}, timeout=150)
            elapsed = time.monotonic() - start
            self.assertFailsWith(status, out, "/TestService/UnaryCall RPC failed: rpc error: "
                                 "code = Unauthenticated desc = transport: ", "hang")
            self.assertLess(elapsed, 100, out)
            self.assertEqual(fx.state()["metadata_requests"], 2)


if __name__ == "__main__":
    unittest.main()
