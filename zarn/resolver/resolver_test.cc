// SPDX-License-Identifier: Apache-2.0
#include "zarn/resolver/resolver.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "zarn/base/format.h"

namespace zarn::resolver {
namespace {

// Tests the registry's scheme matching and default scheme, and the equality, hash and printed form
// of addresses and targets. SchemeBuilder is a stub that carries a scheme name and whose Build
// returns an error, since the tests only register builders and look them up. The registry belongs
// to the whole process, so what one test registers or sets remains for those that run after it.
class SchemeBuilder final : public Builder {
 public:
  explicit SchemeBuilder(std::string scheme) : scheme_(std::move(scheme)) {}
  std::pair<std::shared_ptr<Resolver>, zarn::Error> Build(const Target&,
                                                          std::shared_ptr<ClientConn>,
                                                          const BuildOption&) override {
    return {nullptr, zarn::Error::New("not built in tests")};
  }
  std::string Scheme() const override { return scheme_; }

 private:
  std::string scheme_;
};

TEST(ResolverRegistryTest, SchemesMatchExactly) {
  auto b = std::make_shared<SchemeBuilder>("MyScheme");
  Register(b);
  EXPECT_EQ(Get("MyScheme"), b);
  EXPECT_EQ(Get("myscheme"), nullptr);
  EXPECT_EQ(Get("MYSCHEME"), nullptr);
  EXPECT_EQ(Get("unregistered"), nullptr);

  // A second object with the same scheme: comparing pointers shows which of the two the registry
  // kept.
  auto later = std::make_shared<SchemeBuilder>("MyScheme");
  Register(later);
  EXPECT_EQ(Get("MyScheme"), later);
}

TEST(ResolverRegistryTest, DefaultScheme) {
  EXPECT_EQ(GetDefaultScheme(), "passthrough");
  SetDefaultScheme("dns");
  EXPECT_EQ(GetDefaultScheme(), "dns");
  // Puts the starting value back, since the check at the top of this test relies on it when tests
  // are repeated in one process.
  SetDefaultScheme("passthrough");
}

TEST(AddressTest, WholeRecordEquality) {
  // Each call makes a new map object, so equal tokens sit behind different pointers and equality
  // has to compare contents.
  auto md = [](std::string token) {
    return std::make_shared<const metadata::MD>(metadata::Pairs({"lb-token", token}));
  };
  const Address base{"1.2.3.4:80", AddressType::Backend, "", md("t1")};
  struct Case {
    const char* what;
    Address other;
    bool equal;
  };
  const Case cases[] = {
      {"same values, other map object", {"1.2.3.4:80", AddressType::Backend, "", md("t1")}, true},
      {"other addr", {"1.2.3.4:81", AddressType::Backend, "", md("t1")}, false},
      {"other type", {"1.2.3.4:80", AddressType::ZARNLB, "", md("t1")}, false},
      {"other server name", {"1.2.3.4:80", AddressType::Backend, "lb", md("t1")}, false},
      {"other token", {"1.2.3.4:80", AddressType::Backend, "", md("t2")}, false},
      {"no metadata", {"1.2.3.4:80", AddressType::Backend, "", nullptr}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base == c.other, c.equal) << c.what;
    // Checked in both directions because equality must be symmetric, also when just one side has
    // null metadata.
    EXPECT_EQ(c.other == base, c.equal) << c.what;
    // Unequal addresses may share a hash, so only equal pairs are checked.
    if (c.equal) {
      EXPECT_EQ(AddressHash()(base), AddressHash()(c.other)) << c.what;
    }
  }
  // No metadata and an empty map are the same.
  EXPECT_EQ((Address{"a:1", AddressType::Backend, "", nullptr}),
            (Address{"a:1", AddressType::Backend, "", std::make_shared<const metadata::MD>()}));

  // The first case equals base and is dropped as a duplicate. The fifth differs only in its token,
  // which the hash leaves out, so operator== must keep it apart: two entries remain.
  std::unordered_set<Address, AddressHash> set = {base, cases[0].other, cases[4].other};
  EXPECT_EQ(set.size(), 2u);
}

TEST(AddressTest, PrintsAsARecord) {
  Address a{"1.2.3.4:80", AddressType::ZARNLB, "lb.example", nullptr};
  EXPECT_EQ(Sprintf("%v", a), "{1.2.3.4:80 1 lb.example <nil>}");
  // "lb-token" is given first but expected after "k": the text follows the map's order, not that
  // of the pairs.
  a.Metadata = std::make_shared<const metadata::MD>(metadata::Pairs({"lb-token", "x", "k", "v"}));
  EXPECT_EQ(Sprintf("%v", a), "{1.2.3.4:80 1 lb.example map[k:[v] lb-token:[x]]}");
  // The empty authority leaves two spaces in a row.
  EXPECT_EQ(Sprintf("%v", Target{"dns", "", "host:443"}), "{dns  host:443}");
}

}  // namespace
}  // namespace zarn::resolver
