# SPDX-License-Identifier: Apache-2.0
"""`client` through the zarnlb policy: in a network and mount namespace of its own, dnsmasq on
127.0.0.1:53 (the namespace's /etc/resolv.conf names it) gives the name svc.test an SRV record
for the balancer, the lb_probe balancer lists two `server` processes, and every case that passes
against `server` must pass with the calls going where the balancer says. The name's own address
record points at a port where nothing listens, so a case can only pass through the balancer's
list. (That only `client` carries the policy and its schema is checked by
tests/server/links_no_channel.sh.)"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import interop_matrix as m  # noqa: E402

BIN = m.default_bin_dir()
INSIDE_FLAG = "--inside-namespace"
START_TIMEOUT_S = 20


def namespaces_allowed():
    if not shutil.which("unshare"):
        return False
    r = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
    return r.returncode == 0


def wait_for(cond, what, timeout=START_TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.02)
    raise RuntimeError("%s within %ds" % (what, timeout))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_inside():
    """The whole run, already inside the namespaces; returns the exit status."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    tmp = tempfile.mkdtemp(prefix="zarn-zarnlb-")
    os.chmod(tmp, 0o755)  # dnsmasq reads the hosts file after dropping privileges
    resolv = os.path.join(tmp, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\n")
    subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)

    procs = []
    servers = [m.Server(BIN), m.Server(BIN)]
    try:
        for s in servers:
            s.__enter__()
        lb = m.Proc([os.path.join(BIN, "lb_probe"),
                         "-backends=127.0.0.1:%d=t1,127.0.0.1:%d=t2" %
                         (servers[0].port, servers[1].port)])
        procs.append(lb)
        wait_for(lambda: "port " in lb.text(), "lb_probe listening")
        lb_port = int(lb.text().split("port ", 1)[1].split()[0])

        hosts = os.path.join(tmp, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 svc.test\n127.0.0.1 balancer.test\n")
        os.chmod(hosts, 0o644)
        dns = m.Proc(["dnsmasq", "--port=53", "--listen-address=127.0.0.1",
                          "--bind-interfaces", "--no-resolv", "--no-hosts",
                          "--conf-file=/dev/null", "--pid-file=", "--local=/test/",
                          "--addn-hosts=" + hosts,
                          "--srv-host=_zarnlb._tcp.svc.test,balancer.test,%d" % lb_port,
                          "--log-queries", "--keep-in-foreground", "--log-facility=-"])
        procs.append(dns)
        wait_for(lambda: "read " + hosts in dns.text(), "dnsmasq reading its hosts")

        # The address record's port: nothing listens there, so fallback could serve nothing.
        port = free_port()
        failures = []
        for case, pass_line in m.PASSING_CASES:
            start = time.monotonic()
            status, out = m.run_client(BIN, port, case, extra=["-server_host=svc.test"])
            reason = m.case_result(status, out, pass_line)
            print("%-4s %-28s %6.0f ms%s" % ("ok" if reason is None else "FAIL", case,
                                             (time.monotonic() - start) * 1000,
                                             "" if reason is None else "  " + reason))
            if reason is not None:
                failures.append(case)
        want = "stream name=svc.test:%d authority=balancer.test" % port
        streams = [l for l in lb.text().splitlines() if l.startswith("stream ")]
        if len(streams) < len(m.PASSING_CASES) or any(l != want for l in streams):
            print("FAIL balancer streams: want %d x %r, got %r" %
                  (len(m.PASSING_CASES), want, streams))
            failures.append("streams")
        if "query[SRV] _zarnlb._tcp.svc.test" not in dns.text():
            print("FAIL no SRV query reached dnsmasq:\n" + dns.text())
            failures.append("dns")
        return 1 if failures else 0
    finally:
        for p in procs:
            p.stop()
        for s in servers:
            s.stop()
        subprocess.run(["umount", "/etc/resolv.conf"])
        shutil.rmtree(tmp, ignore_errors=True)


@unittest.skipUnless(namespaces_allowed(), "unshare --net --mount is refused here")
class ZarnlbProgramsTest(unittest.TestCase):
    def test_every_case_passing_against_server_passes_through_the_balancer(self):
        r = subprocess.run(["unshare", "--net", "--mount", sys.executable, __file__,
                            INSIDE_FLAG], env=m.child_env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=len(m.PASSING_CASES) * m.CLIENT_TIMEOUT_S + 120)
        out = r.stdout.decode(errors="replace")
        self.assertEqual(r.returncode, 0, out)
        passed = [l for l in out.splitlines() if l.startswith("ok ")]
        self.assertEqual(len(passed), len(m.PASSING_CASES), out)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == INSIDE_FLAG:
        sys.exit(run_inside())
    unittest.main()
