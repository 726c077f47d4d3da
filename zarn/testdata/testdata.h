// SPDX-License-Identifier: Apache-2.0
// Where the interop programs find their default test certificates and keys ("ca.pem",
// "server1.pem", "server1.key").
//
// The test-data directory is fixed when the program is built (the build tree's testdata
// directory, where scripts/gen_testdata.sh writes the files); the environment variable
// ZARN_TESTDATA_DIR, when set and not empty, overrides it. It is read once, on the first call,
// and never changes afterwards. Thread safety: any thread.
#ifndef ZARN_TESTDATA_TESTDATA_H_
#define ZARN_TESTDATA_TESTDATA_H_

#include <string>
#include <string_view>

namespace zarn::testdata {

// The test-data directory (cleaned).
const std::string& basepath();

// `name` unchanged when it begins with "/"; otherwise basepath() and name joined with "/" and
// cleaned lexically (see Clean). Never fails and never looks at the file system.
std::string Path(std::string_view name);

// The shortest lexically equal path: repeated separators collapse, "." elements go, ".."
// removes the element before it (at the root of an absolute path it is dropped; leading ".." of
// a relative path stay), a trailing separator goes; an empty result is ".".
std::string Clean(std::string_view path);

}  // namespace zarn::testdata

#endif  // ZARN_TESTDATA_TESTDATA_H_
