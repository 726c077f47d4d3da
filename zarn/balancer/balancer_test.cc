// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/balancer.h"

#include <gtest/gtest.h>

#include "zarn/internal/internal.h"

namespace zarn::balancer {
namespace {

// Checks the registry's name handling and the identity of the shared errors, using a stub builder
// that has a name but builds no balancer. The tests share the process-wide registry and leave
// entries in it, so they use different policy names. Builders are compared by pointer, which shows
// that Get returns the registered object itself.
class NamedBuilder final : public Builder {
 public:
  explicit NamedBuilder(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<Balancer> Build(std::shared_ptr<ClientConn>, const BuildOptions&) override {
    return nullptr;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

TEST(BalancerRegistryTest, NamesMatchIgnoringCase) {
  auto b = std::make_shared<NamedBuilder>("Test_Policy");
  Register(b);
  for (const char* name : {"test_policy", "TEST_POLICY", "Test_Policy", "tEST_pOLICY"}) {
    EXPECT_EQ(Get(name), b) << name;
  }
  EXPECT_EQ(Get("other_policy"), nullptr);
  EXPECT_EQ(Get(""), nullptr);

  // Differs from the first name only in case, so both fold to "test_policy" and the second
  // registration replaces the first.
  auto later = std::make_shared<NamedBuilder>("TEST_POLICY");
  Register(later);
  EXPECT_EQ(Get("test_policy"), later);
}

TEST(BalancerRegistryTest, UnregisterIsPublishedAndUsesTheExactStoredName) {
  Register(std::make_shared<NamedBuilder>("Gone"));
  // Fetched after Register on purpose: the hook is set when the registry is first used, and this
  // test may run alone.
  internal::BalancerUnregisterFunc unregister = internal::BalancerUnregister().Get();
  ASSERT_TRUE(unregister);
  unregister("Gone");  // stored as "gone": nothing removed
  EXPECT_NE(Get("gone"), nullptr);
  unregister("gone");
  EXPECT_EQ(Get("gone"), nullptr);
}

TEST(BalancerErrorsTest, TextsAndIdentity) {
  EXPECT_EQ(ErrNoSubConnAvailable().Text(), "no SubConn is available");
  EXPECT_EQ(ErrTransientFailure().Text(), "all SubConns are in TransientFailure");
  EXPECT_EQ(ErrNoSubConnAvailable(), ErrNoSubConnAvailable());
  // Equal text is not enough for equality, so code has to compare against the shared object.
  EXPECT_FALSE(ErrNoSubConnAvailable() == zarn::Error::New("no SubConn is available"));
}

}  // namespace
}  // namespace zarn::balancer
