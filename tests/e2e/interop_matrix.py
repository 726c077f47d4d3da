# SPDX-License-Identifier: Apache-2.0
"""The interop matrix: `server` on a loopback port and, with `client`, every test case that can
pass against it, in plaintext and over TLS with the generated test CA; then the credential cases
against `server -use_tls` with cred_fixture's fakes serving the token endpoint and the metadata
server, and against cred_fixture itself with matching flags. One line per run.

As a program (what scripts/run_main.sh runs):
    interop_matrix.py [--bin DIR] [--testdata DIR]
exits 0 when every run passed, 1 otherwise. The helpers here, with the process helpers of
e2e_procs.py that this module passes on, also serve the tests of the programs.
"""

import argparse
import contextlib
import os
import subprocess
import sys
import time

import cred_runs
from cred_runs import CRED_CASES
# The process helpers, also reached through this module by the other programs' tests.
from e2e_procs import (CLIENT_TIMEOUT_S, LISTEN_TIMEOUT_S, TEST_HOST, Proc, Server,
                       _listening_ports, case_result, child_env, client_argv, default_bin_dir,
                       run_client)

# Every case of `client` that passes against `server`, with its pass line.
PASSING_CASES = [
    ("empty_unary", "EmptyUnaryCall done"),
    ("large_unary", "LargeUnaryCall done"),
    ("client_streaming", "ClientStreaming done"),
    ("server_streaming", "ServerStreaming done"),
    ("ping_pong", "Pingpong done"),
    ("empty_stream", "Emptystream done"),
    ("timeout_on_sleeping_server", "TimeoutOnSleepingServer done"),
    ("cancel_after_begin", "CancelAfterBegin done"),
    ("cancel_after_first_response", "CancelAfterFirstResponse done"),
    ("status_code_and_message", "StatusCodeAndMessage done"),
    ("special_status_message", "SpecialStatusMessage done"),
    ("custom_metadata", "CustomMetadata done"),
    ("unimplemented_method", "UnimplementedMethod done"),
    ("unimplemented_service", "UnimplementedService done"),
]

def report_run(report, failures, mode, case, ms, reason):
    """Reports one run as a line; a failed run also joins `failures` as (mode, case, reason)."""
    report("%-4s %-9s %-28s %6.0f ms%s" % ("ok" if reason is None else "FAIL", mode, case, ms,
                                           "" if reason is None else "  " + reason))
    if reason is not None:
        failures.append((mode, case, reason))


def run_matrix(bin_dir, report=print):
    """Runs every passing case in both modes; returns the list of (mode, case, reason) failures."""
    failures = []
    for mode, tls in (("plaintext", False), ("tls", True)):
        with Server(bin_dir, tls=tls) as srv:
            for case, pass_line in PASSING_CASES:
                start = time.monotonic()
                status, out = run_client(bin_dir, srv.port, case, tls=tls)
                reason = case_result(status, out, pass_line)
                report_run(report, failures, mode, case, (time.monotonic() - start) * 1000, reason)
    return failures


# pick_first_unary needs a server that reports its id, which `server` never does.
FIXTURE_ONLY_CASE = ("pick_first_unary", "PickFirstUnary done")


def _run_group(report, failures, mode, cases, start, run_one):
    """Enters the context `start()` makes and reports run_one(ctx, case) for each case. When the
    context cannot be had (a program that does not start) or a run breaks off, each case not yet
    reported is a failure that says why."""
    done = 0
    try:
        with start() as ctx:
            for case in cases:
                t = time.monotonic()
                reason = run_one(ctx, case)
                report_run(report, failures, mode, case[0], (time.monotonic() - t) * 1000, reason)
                done += 1
    except (OSError, RuntimeError, ValueError, subprocess.SubprocessError) as e:
        for case in cases[done:]:
            report_run(report, failures, mode, case[0], 0, "not run: %s" % e)


def run_credentials(bin_dir, testdata_dir, report=print):
    """The seven credential cases against `server -use_tls` with the fakes of cred_fixture (mode
    "tls+fakes"), then the seven with matching flags and pick_first_unary against cred_fixture
    itself (mode "fixture"). A run passes when its client printed the pass line and no secret the
    fixture saw nor any line of the keys. Returns the list of (mode, case, reason) failures."""
    failures = []
    try:
        rig = cred_runs.Rig(bin_dir, testdata_dir)
    except (OSError, subprocess.SubprocessError) as e:
        for mode, cases in (("tls+fakes", CRED_CASES), ("fixture", CRED_CASES),
                            ("fixture", [FIXTURE_ONLY_CASE])):
            for case in cases:
                report_run(report, failures, mode, case[0], 0, "no keys: %s" % e)
        return failures

    def cred_run(fx, port, case, account=""):
        name, pass_line, kind = case
        status, out = rig.client_run(port, name, kind, key_json=fx.sa_json, account=account,
                                     env=cred_runs.case_env(kind, name, fx))
        return case_result(status, out, pass_line) or rig.leak(out, fx)

    @contextlib.contextmanager
    def fakes_and_server():
        with rig.fixture("fakes") as fx, Server(bin_dir, tls=True) as srv:
            yield fx, srv

    try:
        # `server` never fills the user name or scope, so the cases pass with an empty
        # -default_service_account as long as the calls with their credentials succeed.
        _run_group(report, failures, "tls+fakes", CRED_CASES, fakes_and_server,
                   lambda ctx, case: cred_run(ctx[0], ctx[1].port, case))
        # The fixture reports the account and scope of each token, so the flags must match.
        _run_group(report, failures, "fixture", CRED_CASES,
                   lambda: rig.fixture("fx", args=["-server_id=fx-1"]),
                   lambda fx, case: cred_run(fx, fx.port, case,
                                             account=cred_runs.expected_account(case[0])))
        _run_group(report, failures, "fixture", [FIXTURE_ONLY_CASE],
                   lambda: rig.fixture("fx-pf", tls=False, args=["-server_id=only"]),
                   lambda fx, case: case_result(*run_client(bin_dir, fx.port, case[0]), case[1]))
    finally:
        rig.close()
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=default_bin_dir(),
                    help="directory of client, server and cred_fixture")
    ap.add_argument("--testdata", help="test-data directory (ca.pem, server1.pem, server1.key)")
    a = ap.parse_args()
    if a.testdata:
        os.environ["ZARN_TESTDATA_DIR"] = a.testdata
    testdata = os.environ.get("ZARN_TESTDATA_DIR") or os.path.join(a.bin, "..", "testdata")
    runs = 0

    def report(line):
        nonlocal runs
        runs += 1
        print(line, flush=True)

    failures = run_matrix(a.bin, report) + run_credentials(a.bin, testdata, report)
    cases = {c for c, _ in PASSING_CASES} | {c for c, _, _ in CRED_CASES} | {FIXTURE_ONLY_CASE[0]}
    print("%d of %d runs passed (%d cases)" % (runs - len(failures), runs, len(cases)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
