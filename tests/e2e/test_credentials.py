# SPDX-License-Identifier: Apache-2.0
"""The credential cases of `client` as real processes, against `server -use_tls` and against
cred_fixture (the test service that knows what its fake token endpoint and fake metadata server
issued). Every client runs at INFO, and no output may hold a line of the key's body or any
assertion, token, authorization value, refresh token or client secret the fixture saw."""

import os
import socket
import time
import unittest

import interop_matrix as m
from cred_runs import (CRED_CASES, ISSUED_SCOPE, SA_EMAIL, USER_ACCOUNT, VM_ACCOUNT, Rig,
                       case_env, expected_account)

BIN = m.default_bin_dir()
TESTDATA = os.environ.get("ZARN_TESTDATA_DIR") or os.path.join(BIN, "..", "testdata")

_rig = None


def setUpModule():
    global _rig
    _rig = Rig(BIN, TESTDATA)


def tearDownModule():
    _rig.close()


# The tests reach the module's one rig through these.
def Fixture(name, key="pkcs8", tls=True, args=()):
    return _rig.fixture(name, key=key, tls=tls, args=args)


def client_run(*args, **kwargs):
    return _rig.client_run(*args, **kwargs)


def key_body_lines():
    return _rig.key_body_lines()


def free_closed_port():
    """A loopback port that nothing listens on (bound and released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        return expected_account(case)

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
