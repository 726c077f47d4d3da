// SPDX-License-Identifier: Apache-2.0
#include "zarn/encoding/encoding.h"

#include <gtest/gtest.h>

namespace zarn::encoding {
namespace {

// A codec that only has a name; the registry never looks further.
class NamedCodec final : public Codec {
 public:
  explicit NamedCodec(std::string name) : name_(std::move(name)) {}
  std::pair<std::string, zarn::Error> Marshal(const google::protobuf::Message&) const override {
    return {"", zarn::Error()};
  }
  std::string Name() const override { return name_; }
  zarn::Error Unmarshal(std::string_view, google::protobuf::Message*) const override {
    return zarn::Error();
  }

 private:
  std::string name_;
};

TEST(EncodingTest, CodecsRegisterUnderTheirLowerCasedName) {
  auto first = std::make_shared<NamedCodec>("MyCodec");
  RegisterCodec(first);
  // Registration lowers A-Z in the key, so "MyCodec" is stored as "mycodec"; lookup compares
  // exactly and folds nothing, so the mixed-case and upper-case spellings below miss.
  EXPECT_EQ(GetCodec("mycodec"), first.get());
  EXPECT_EQ(GetCodec("MyCodec"), nullptr);
  EXPECT_EQ(GetCodec("MYCODEC"), nullptr);
  EXPECT_EQ(GetCodec("unknown"), nullptr);

  // A later registration under the same name replaces the earlier one, which stays usable.
  const Codec* held = GetCodec("mycodec");
  auto second = std::make_shared<NamedCodec>("mycodec");
  RegisterCodec(second);
  // Drops the test's own reference, so `held` now depends on the registry keeping replaced
  // entries; without that, the Name() call below would read a destroyed codec.
  first.reset();
  EXPECT_EQ(GetCodec("mycodec"), second.get());
  EXPECT_EQ(held->Name(), "MyCodec");
}

TEST(EncodingTest, NoCompressorIsRegistered) {
  for (const char* name : {"gzip", "identity", "", "proto"}) {
    EXPECT_EQ(GetCompressor(name), nullptr) << name;
  }
}

// EXPECT_EXIT runs each registration in a child process, so the exit does not end the test run,
// and matches the pattern against the child's stderr.
TEST(EncodingDeathTest, RefusedRegistrationsEndTheProcess) {
  EXPECT_EXIT(RegisterCodec(nullptr), testing::ExitedWithCode(1),
              "^cannot register a nil Codec\n$");
  // An empty name passes the null check and stops at the name check, before anything is stored.
  EXPECT_EXIT(RegisterCodec(std::make_shared<NamedCodec>("")), testing::ExitedWithCode(1),
              "^cannot register Codec with empty string result for Name\\(\\)\n$");
}

}  // namespace
}  // namespace zarn::encoding
