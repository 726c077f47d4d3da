// SPDX-License-Identifier: Apache-2.0
// Test helper: whether a program that used some OpenSSL-backed piece exits with OpenSSL still set
// up. Our loops still run while a program exits, and a loop thread that lets go of a connection
// then must not find OpenSSL torn down by the clean-up it registers for the exit by default.
#ifndef ZARN_CREDENTIALS_OPENSSL_EXIT_TESTING_H_
#define ZARN_CREDENTIALS_OPENSSL_EXIT_TESTING_H_

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace zarn::credentials::testing {

// Registered before anything touches OpenSSL, so it runs after any clean-up OpenSSL registered
// for the exit.
inline void openSSLStillUpAtExit() {
  if (OPENSSL_init_crypto(0, nullptr) != 1) {
    std::fputs("OpenSSL was cleaned up at exit\n", stderr);
    _exit(3);
  }
}

// Runs `use` in a fresh process (one that has touched OpenSSL before would hide the fault) that
// then exits, and expects OpenSSL to be up in that exit.
inline void ExpectOpenSSLUpAtExitAfter(const std::function<void()>& use) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(openSSLStillUpAtExit);
        use();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace zarn::credentials::testing

#endif  // ZARN_CREDENTIALS_OPENSSL_EXIT_TESTING_H_
