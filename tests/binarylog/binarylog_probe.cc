// SPDX-License-Identifier: Apache-2.0
// A tiny program that reads the binary-log filter from its environment at start, as the
// programs do, so that tests can watch a real process.
//
//   zarn_binarylog_probe METHOD...
// For each full method name prints "METHOD none" when the filter selects no logger for it, else
// "METHOD call=ID hdr=H msg=M" (H and M are byte limits, "all" for no limit), and logs one
// client-header entry through the logger (the sink discards it).
#include <unistd.h>

#include <cstdint>
#include <string>

#include "zarn/internal/binarylog/binarylog.h"

namespace {

void Say(const std::string& s) {
  ssize_t unused = ::write(1, s.data(), s.size());
  (void)unused;
}

std::string Limit(uint64_t v) {
  return v == zarn::internal::binarylog::maxUInt ? "all" : std::to_string(v);
}

}  // namespace

int main(int argc, char** argv) {
  namespace binarylog = zarn::internal::binarylog;
  binarylog::Init();
  for (int i = 1; i < argc; ++i) {
    const std::string method = argv[i];
    auto ml = binarylog::GetMethodLogger(method);
    if (!ml) {
      Say(method + " none\n");
      continue;
    }
    binarylog::ClientHeader h;
    h.OnClientSide = true;
    h.MethodName = method;
    ml->Log(h);
    Say(method + " call=" + std::to_string(ml->callID()) + " hdr=" + Limit(ml->headerMaxLen()) +
        " msg=" + Limit(ml->messageMaxLen()) + "\n");
  }
  return 0;
}
