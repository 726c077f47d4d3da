# SPDX-License-Identifier: Apache-2.0
"""The credential cases of `client` as processes: cred_fixture (the test service that knows what
its fake token endpoint and fake metadata server issued) and one client run per case with the
flags and environment that point it at the fakes. Shared by interop_matrix.py (the main job) and
test_credentials.py."""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

import e2e_procs as procs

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


def expected_account(case):
    """The account the fixture reports for a case's token: the metadata server's for the nimbrel
    cases, the service account's for the rest."""
    if case in ("nimbrel_creds", "nimbrel_channel_credentials"):
        return VM_ACCOUNT
    return SA_EMAIL


def no_proxy_get(url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=10) as r:
        return json.loads(r.read().decode())


class Rig:
    """What every credential run shares: the directory of the programs, the test-data directory
    (its ca.pem verifies the fakes over https), and a temporary directory with the service
    account's keys and an empty HOME. The keys are made here with openssl and never kept: close()
    removes the directory."""

    def __init__(self, bin_dir, testdata_dir):
        self.bin_dir = bin_dir
        self.testdata_dir = testdata_dir
        self.tmp = tempfile.mkdtemp(prefix="zarn-e2e-creds-")
        try:
            self.home = os.path.join(self.tmp, "home")
            os.makedirs(self.home)
            # PKCS #8, the same key as PKCS #1, and a key the fixture does not know.
            self.keys = {k: os.path.join(self.tmp, k + ".pem") for k in ("pkcs8", "pkcs1", "other")}
            for k in ("pkcs8", "other"):
                subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                "rsa_keygen_bits:2048", "-out", self.keys[k]], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            subprocess.run(["openssl", "rsa", "-in", self.keys["pkcs8"], "-traditional", "-out",
                            self.keys["pkcs1"]], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        except BaseException:
            self.close()
            raise

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def key_body_lines(self):
        """The base64 lines of every key made here."""
        lines = set()
        for path in self.keys.values():
            with open(path) as f:
                lines.update(l.strip() for l in f if l.strip() and not l.startswith("-----"))
        return lines

    def leak(self, out, fx):
        """None when `out` holds no secret the fixture saw and no line of a key, else what it
        holds (never the secret itself)."""
        if any(s in out for s in fx.state()["secrets"]):
            return "a secret the fixture saw reached the output"
        if "PRIVATE KEY" in out or any(l in out for l in self.key_body_lines()):
            return "a line of the key reached the output"
        return None

    def fixture(self, name, key="pkcs8", tls=True, args=()):
        return Fixture(self, name, key=key, tls=tls, args=args)

    def client_run(self, port, case, kind, key_json="", account="", scope=SCOPES, env=None,
                   timeout=procs.CLIENT_TIMEOUT_S):
        """One client for a credential case; (exit status, output), status None on timeout. Only
        loopback is reached: the proxy variables are dropped and HOME is an empty directory."""
        argv = [os.path.join(self.bin_dir, "client"), "-server_port=%d" % port,
                "-test_case=" + case, "-default_service_account=" + account]
        if kind == "tls":
            argv += ["-use_tls", "-use_test_ca", "-server_host_override=" + procs.TEST_HOST,
                     "-service_account_key_file=" + key_json, "-oauth_scope=" + scope]
        else:
            argv += ["-custom_credentials_type=" + kind]
        full = {k: v for k, v in procs.child_env().items()
                if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
                and k not in ("VANTLE_APPLICATION_CREDENTIALS", "NBX_METADATA_HOST")}
        full.update({"ZARNIX_LOG_SEVERITY_LEVEL": "INFO", "HOME": self.home,
                     "SSL_CERT_FILE": os.path.join(self.testdata_dir, "ca.pem")})
        full.update(env or {})
        try:
            r = subprocess.run(argv, env=full, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=timeout)
            return r.returncode, r.stdout.decode(errors="replace")
        except subprocess.TimeoutExpired as e:
            return None, (e.output or b"").decode(errors="replace")


class Fixture:
    """cred_fixture with the given flags; writes a service-account key file and an
    authorized_user file naming its token endpoint. Use as a context manager; entering raises
    RuntimeError when the fixture does not report ready in time."""

    def __init__(self, rig, name, key="pkcs8", tls=True, args=()):
        self.dir = tempfile.mkdtemp(prefix=name + "-", dir=rig.tmp)
        self.sa_json = os.path.join(self.dir, "sa.json")
        self.user_json = os.path.join(self.dir, "user.json")
        self.argv = [os.path.join(rig.bin_dir, "cred_fixture"), "-sa_private_key=" + rig.keys[key],
                     "-sa_key_json=" + self.sa_json, "-user_json=" + self.user_json,
                     "-sa_email=" + SA_EMAIL, "-user_account=" + USER_ACCOUNT,
                     "-metadata_account=" + VM_ACCOUNT, "-metadata_scope=" + ISSUED_SCOPE]
        if tls:
            self.argv.append("-use_tls")
        self.argv += list(args)
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(self.argv, env=procs.child_env(), stdin=subprocess.DEVNULL,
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


def case_env(kind, case, fx, vantle_file=None):
    """The environment a case needs from the fakes: the metadata host for nimbrel runs, a
    credentials file for the default bundle."""
    env = {}
    if case in ("nimbrel_creds", "nimbrel_channel_credentials"):
        env["NBX_METADATA_HOST"] = fx.metadata
    if kind == "vantle_default_credentials":
        env["VANTLE_APPLICATION_CREDENTIALS"] = vantle_file or fx.sa_json
    return env
