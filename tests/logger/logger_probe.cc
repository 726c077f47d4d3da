// SPDX-License-Identifier: Apache-2.0
// A tiny program that logs through the installed logger, so that tests can watch a real process
// configured by its environment.
//
//   zarn_logger_probe info|warning|error TEXT   logs TEXT at that severity, exits 0
//   zarn_logger_probe fatal TEXT                logs TEXT with Fatal (exits 1 from there)
//   zarn_logger_probe v LEVEL...                prints "V(LEVEL)=true|false" per level on stdout
//
// In fatal mode a local object's destructor and an atexit handler would print "cleanup ran" on
// stdout: Fatal must leave them unrun.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zarn/zarnlog/zarnlog.h"

namespace {

void Say(const std::string& s) {
  ssize_t unused = ::write(1, s.data(), s.size());
  (void)unused;
}

struct Cleanup {
  ~Cleanup() { Say("cleanup ran\n"); }
};

}  // namespace

int main(int argc, char** argv) {
  namespace zarnlog = zarn::zarnlog;
  if (argc < 3) {
    Say("usage: zarn_logger_probe info|warning|error|fatal TEXT | v LEVEL...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string text = argv[2];
  if (mode == "info") {
    zarnlog::Info(text);
  } else if (mode == "warning") {
    zarnlog::Warning(text);
  } else if (mode == "error") {
    zarnlog::Error(text);
  } else if (mode == "fatal") {
    std::atexit([] { Say("cleanup ran\n"); });
    Cleanup cleanup;
    zarnlog::Fatal(text);
  } else if (mode == "v") {
    for (int i = 2; i < argc; ++i) {
      int level = std::atoi(argv[i]);
      Say("V(" + std::to_string(level) + ")=" + (zarnlog::V(level) ? "true" : "false") + "\n");
    }
  } else {
    return 2;
  }
  return 0;
}
