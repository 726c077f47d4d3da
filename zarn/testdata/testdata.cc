// SPDX-License-Identifier: Apache-2.0
#include "zarn/testdata/testdata.h"

#include <cstdlib>
#include <vector>

#ifndef ZARN_TESTDATA_DEFAULT_DIR
#error "the build sets ZARN_TESTDATA_DEFAULT_DIR"
#endif

namespace zarn::testdata {

// Builds test-file paths by text alone: Path joins a name to basepath(), and Clean reduces the
// result using a stack of elements that ".." pops. The directory is fixed by the first basepath()
// call.
std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A kept ".." cannot be cancelled by the next one: "../.." stays two levels up rather than
      // becoming ".".
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);  // a relative path may climb above its start
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  // Happens only for relative paths such as "a/..".
  if (out.empty()) out = ".";
  return out;
}

const std::string& basepath() {
  static const std::string* const dir = [] {
    const char* env = std::getenv("ZARN_TESTDATA_DIR");
    return new std::string(Clean(env != nullptr && *env != '\0' ? env : ZARN_TESTDATA_DEFAULT_DIR));
  }();
  return *dir;
}

std::string Path(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  // An empty name leaves a trailing "/", which Clean removes, giving basepath() itself.
  return Clean(basepath() + "/" + std::string(name));
}

}  // namespace zarn::testdata
