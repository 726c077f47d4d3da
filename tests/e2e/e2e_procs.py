# SPDX-License-Identifier: Apache-2.0
"""`server`, `client` and the other programs of these tests as processes: their environment, a
server on a port the system picks, one client run to its end and how its outcome reads. Shared by
interop_matrix.py (the main job), test_interop.py and the credential runs (cred_runs.py)."""

import os
import subprocess
import tempfile
import time

# The name the test server certificate is issued for (scripts/gen_testdata.sh).
TEST_HOST = "foo.test.zarn.example"

# Bounds of every wait, so that nothing here can hang.
CLIENT_TIMEOUT_S = 60
LISTEN_TIMEOUT_S = 20


def default_bin_dir():
    return os.environ.get("ZARN_BIN_DIR") or os.path.join(
        os.path.dirname(__file__), "..", "..", "build", "default", "bin")


def child_env(extra=None):
    """This process's environment without the logger's variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZARNIX_")}
    env.update(extra or {})
    return env


def _listening_ports(pid):
    """TCP ports on which process `pid` has a listening socket (from /proc, no tools needed)."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fd_dir):
            try:
                link = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[len("socket:["):-1])
    except OSError:
        return []
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[3] == "0A" and cols[9] in inodes:  # 0A: LISTEN
                        ports.append(int(cols[1].rsplit(":", 1)[1], 16))
        except OSError:
            continue
    return ports


class Proc:
    """A background process with its combined output in a file (never a pipe, which a chatty
    process could fill)."""

    def __init__(self, argv, env=None):
        self.out = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=self.out,
                                     stderr=subprocess.STDOUT, env=child_env(env))

    def text(self):
        self.out.seek(0)
        return self.out.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        if self.proc.stdin:
            self.proc.stdin.close()
        self.out.close()


class Server:
    """`server` on a port the system picks (-port=0), found from the process's own socket, so no
    two tests can race for a port. Use as a context manager."""

    def __init__(self, bin_dir, tls=False, env=None, args=()):
        self.bin_dir = bin_dir
        self.tls = tls
        self.env = env
        self.args = list(args)
        self.proc = None
        self.port = None

    def __enter__(self):
        argv = [os.path.join(self.bin_dir, "server"), "-port=0"] + self.args
        if self.tls:
            argv.append("-use_tls")
        self.proc = subprocess.Popen(argv, env=child_env(self.env), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + LISTEN_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                out = self.proc.stdout.read().decode(errors="replace")
                raise RuntimeError("server exited with %d: %s" % (self.proc.returncode, out))
            ports = _listening_ports(self.proc.pid)
            if ports:
                self.port = ports[0]
                return self
            time.sleep(0.01)
        self.stop()
        raise RuntimeError("server did not listen within %ds" % LISTEN_TIMEOUT_S)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait()
            self.proc.stdout.close()

    def __exit__(self, *exc):
        self.stop()


def client_argv(bin_dir, port, case, tls=False, extra=()):
    # The default -server_host: the local loopback host name, resolved through "dns".
    argv = [os.path.join(bin_dir, "client"), "-server_port=%d" % port, "-test_case=%s" % case]
    if tls:
        argv += ["-use_tls", "-use_test_ca", "-server_host_override=" + TEST_HOST]
    return argv + list(extra)


def run_client(bin_dir, port, case, tls=False, extra=(), timeout=CLIENT_TIMEOUT_S):
    """Runs one client to its end; (exit status, combined output). Status None on timeout."""
    try:
        r = subprocess.run(client_argv(bin_dir, port, case, tls, extra),
                           env=child_env({"ZARNIX_LOG_SEVERITY_LEVEL": "INFO"}),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout)
        return r.returncode, r.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        return None, (e.output or b"").decode(errors="replace")


def case_result(status, out, pass_line):
    """None when the case passed, else a short reason."""
    if status is None:
        return "timed out"
    if status != 0:
        fatal = [l for l in out.splitlines() if l.startswith("FATAL")]
        return "exit %d: %s" % (status, fatal[0] if fatal else out.strip()[-200:])
    if not any(l.endswith(" " + pass_line) for l in out.splitlines()):
        return "no pass line %r" % pass_line
    return None
