// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zarn {

// Copies the line so a missing newline, even on empty input, joins the same write before exit.
void FatalExit(std::string_view line) {
  std::string s(line);
  if (s.empty() || s.back() != '\n') s += '\n';
  ssize_t unused = ::write(2, s.data(), s.size());
  (void)unused;
  std::_Exit(1);
}

}  // namespace zarn
