# SPDX-License-Identifier: Apache-2.0
"""The interop matrix: `server` on a loopback port and, with `client`, every test case that can
pass against it, in plaintext and over TLS with the generated test CA. One line per case.

As a program (what scripts/run_main.sh runs):
    interop_matrix.py [--bin DIR] [--testdata DIR]
exits 0 when every case passed, 1 otherwise. The helpers here, with the process helpers of
e2e_procs.py that this module passes on, also serve the tests of the programs.
"""

import argparse
import os
import sys
import time

# The process helpers, also reached through this module by the other programs' tests.
from e2e_procs import (CLIENT_TIMEOUT_S, LISTEN_TIMEOUT_S, TEST_HOST, Server, _listening_ports,
                       case_result, child_env, client_argv, default_bin_dir, run_client)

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

def run_matrix(bin_dir, report=print):
    """Runs every passing case in both modes; returns the list of (mode, case, reason) failures."""
    failures = []
    for mode, tls in (("plaintext", False), ("tls", True)):
        with Server(bin_dir, tls=tls) as srv:
            for case, pass_line in PASSING_CASES:
                start = time.monotonic()
                status, out = run_client(bin_dir, srv.port, case, tls=tls)
                reason = case_result(status, out, pass_line)
                ms = (time.monotonic() - start) * 1000
                report("%-4s %-9s %-28s %6.0f ms%s" % ("ok" if reason is None else "FAIL", mode,
                                                       case, ms,
                                                       "" if reason is None else "  " + reason))
                if reason is not None:
                    failures.append((mode, case, reason))
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=default_bin_dir(), help="directory of client and server")
    ap.add_argument("--testdata", help="test-data directory (ca.pem, server1.pem, server1.key)")
    a = ap.parse_args()
    if a.testdata:
        os.environ["ZARN_TESTDATA_DIR"] = a.testdata
    failures = run_matrix(a.bin)
    total = 2 * len(PASSING_CASES)
    print("%d of %d cases passed" % (total - len(failures), total))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
