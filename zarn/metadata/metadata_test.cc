// SPDX-License-Identifier: Apache-2.0
#include "zarn/metadata/metadata.h"

#include <gtest/gtest.h>

namespace zarn::metadata {
namespace {

using Vals = std::vector<std::string>;

// Four pairs yield two keys, since "Key", "KEY" and "key" meet under one. Get lower-cases its
// argument too, while map() is searched with the exact stored spelling.
TEST(MDTest, PairsLowerCasesKeysAndCollectsValuesInOrder) {
  MD md = Pairs({"Key", "v1", "KEY", "v2", "other-Bin", "\x00\xff", "key", "v3"});
  EXPECT_EQ(md.Len(), 2u);
  EXPECT_EQ(md.Get("key"), (Vals{"v1", "v2", "v3"}));
  EXPECT_EQ(md.Get("KeY"), (Vals{"v1", "v2", "v3"}));
  EXPECT_EQ(md.map().count("other-bin"), 1u);
  EXPECT_EQ(Pairs(std::vector<std::string>{"A", "1", "a", "2"}), MD(MD::Map{{"a", {"1", "2"}}}));
  EXPECT_EQ(Pairs({}).Len(), 0u);
}

// The call ends the process, so each statement runs in a child process, whose exit code and stderr
// are checked. The count in the message is the number of strings, 3, not the number of pairs.
TEST(MDDeathTest, PairsWithAnOddCountStopsTheProgram) {
  EXPECT_EXIT(Pairs({"a", "b", "c"}), testing::ExitedWithCode(1),
              "^metadata: Pairs got the odd number of input pairs for metadata: 3\n$");
  EXPECT_EXIT(Pairs(std::vector<std::string>{"a"}), testing::ExitedWithCode(1),
              "for metadata: 1\n$");
}

TEST(MDTest, GetSetAppend) {
  MD md;
  EXPECT_TRUE(md.Get("missing").empty());
  md.Append("New-Key", {"a"});
  md.Append("new-key", {"b", "c"});
  EXPECT_EQ(md.Get("new-key"), (Vals{"a", "b", "c"}));
  // Empty lists change nothing: Set doesn't clear the key and Append adds no value.
  md.Set("NEW-KEY", {});
  md.Append("new-key", {});
  EXPECT_EQ(md.Get("new-key"), (Vals{"a", "b", "c"}));
  EXPECT_EQ(md.Len(), 1u);
  md.Set("New-Key", {"z"});
  EXPECT_EQ(md.Get("new-key"), (Vals{"z"}));
  // On an absent key an empty list must not create an entry either, so the count stays at 1.
  md.Set("", {});
  md.Append("empty", {});
  EXPECT_EQ(md.Len(), 1u);
}

// The maps are built directly, so "Mixed" keeps its capital through Join. The null pointer adds
// nothing.
TEST(MDTest, JoinKeepsKeysAndOrder) {
  MD a({{"k", {"1", "2"}}, {"Mixed", {"m"}}});
  MD b({{"k", {"3"}}, {"only-b", {"x"}}});
  MD joined = Join({&a, nullptr, &b});
  EXPECT_EQ(joined, MD(MD::Map{{"k", {"1", "2", "3"}}, {"Mixed", {"m"}}, {"only-b", {"x"}}}));
  // Value order follows argument order: b's "3" now comes before a's "1" and "2".
  EXPECT_EQ(Join(std::vector<MD>{b, a}).map().at("k"), (Vals{"3", "1", "2"}));
  EXPECT_EQ(Join({}).Len(), 0u);
  // The result never aliases its inputs.
  joined.Append("k", {"4"});
  EXPECT_EQ(a.Get("k"), (Vals{"1", "2"}));
}

// The copy gets a longer list under an existing key and also a new key; neither may show in src.
TEST(MDTest, CopyIsIndependent) {
  MD src = Pairs({"k", "v"});
  MD copy = src.Copy();
  copy.Append("k", {"w"});
  copy.Append("new", {"n"});
  EXPECT_EQ(src, Pairs({"k", "v"}));
  EXPECT_EQ(copy.Get("k"), (Vals{"v", "w"}));
}

TEST(MetadataCarrierTest, OutgoingHidesParentAndParentKeepsItsOwn) {
  ContextPtr bg = Background();
  EXPECT_FALSE(FromOutgoingContext(bg).second);
  EXPECT_FALSE(FromOutgoingContextRaw(bg).ok);

  ContextPtr outer = NewOutgoingContext(bg, Pairs({"a", "1"}));
  // Outgoing metadata isn't merged between levels: inner holds "b" alone, and outer still reads
  // "a".
  ContextPtr inner = NewOutgoingContext(outer, Pairs({"b", "2"}));
  auto [got_inner, ok_inner] = FromOutgoingContext(inner);
  ASSERT_TRUE(ok_inner);
  EXPECT_EQ(got_inner, Pairs({"b", "2"}));
  EXPECT_EQ(FromOutgoingContext(outer).first, Pairs({"a", "1"}));

  // An empty map is still outgoing metadata, and hides the parent's.
  auto [empty, ok_empty] = FromOutgoingContext(NewOutgoingContext(outer, MD()));
  EXPECT_TRUE(ok_empty);
  EXPECT_EQ(empty.Len(), 0u);
}

TEST(MetadataCarrierTest, OutgoingRawAndAddedPairs) {
  // The mixed-case key goes in through the map, which skips lower-casing, so it can be told apart
  // from the same key added later through Pairs.
  ContextPtr ctx = NewOutgoingContext(Background(), MD(MD::Map{{"Kept-Case", {"x"}}}));
  ContextPtr added = AppendToOutgoingContext(ctx, {"Kept-Case", "y", "z", "1"});
  added = AppendToOutgoingContext(added, {"z", "2"});

  auto raw = FromOutgoingContextRaw(added);
  ASSERT_TRUE(raw.ok);
  // The stored map is the caller's, as given; added pairs stay apart from it.
  EXPECT_EQ(*raw.md, MD(MD::Map{{"Kept-Case", {"x"}}}));
  // Two calls give two lists in call order; they aren't flattened into one.
  ASSERT_EQ(raw.added->size(), 2u);
  EXPECT_EQ((*raw.added)[0], (Vals{"Kept-Case", "y", "z", "1"}));
  // The stored values are shared, not copied, between readers.
  EXPECT_EQ(raw.md.get(), FromOutgoingContextRaw(added).md.get());
  // Appending reuses the map pointer from ctx, while ctx keeps its own empty list of added pairs.
  EXPECT_EQ(raw.md.get(), FromOutgoingContextRaw(ctx).md.get());
  EXPECT_TRUE(FromOutgoingContextRaw(ctx).added->empty());

  // Joined: md first, then each added list through Pairs (so its keys are lower-cased).
  auto [joined, ok] = FromOutgoingContext(added);
  ASSERT_TRUE(ok);
  // "Kept-Case" from the map and "kept-case" from the added pairs are separate keys, while "z"
  // collects "1" from the first list and "2" from the second.
  EXPECT_EQ(joined, MD(MD::Map{{"Kept-Case", {"x"}}, {"kept-case", {"y"}}, {"z", {"1", "2"}}}));
  // The joined result is changed and the context read again, to show that they share no list.
  joined.Append("z", {"3"});
  EXPECT_EQ(FromOutgoingContext(added).first.Get("z"), (Vals{"1", "2"}));

  // Appending without a prior map starts from an empty one.
  auto [only_added, ok2] = FromOutgoingContext(AppendToOutgoingContext(Background(), {"k", "v"}));
  EXPECT_TRUE(ok2);
  EXPECT_EQ(only_added, Pairs({"k", "v"}));
}

TEST(MetadataCarrierTest, IncomingIsApartFromOutgoing) {
  ContextPtr out = NewOutgoingContext(Background(), Pairs({"o", "1"}));
  auto [none, ok_none] = FromIncomingContext(out);
  EXPECT_FALSE(ok_none);
  EXPECT_EQ(none, nullptr);

  // nested is built on out, so it carries both kinds at once and each reader must find its own.
  ContextPtr in = NewIncomingContext(out, Pairs({"i", "1"}));
  ContextPtr nested = NewIncomingContext(in, Pairs({"i", "2"}));
  auto [got, ok] = FromIncomingContext(nested);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*got, Pairs({"i", "2"}));
  EXPECT_EQ(*FromIncomingContext(in).first, Pairs({"i", "1"}));
  // Incoming metadata never shows up as outgoing and vice versa.
  EXPECT_EQ(FromOutgoingContext(nested).first, Pairs({"o", "1"}));

  // The very map stored is given back.
  auto shared = std::make_shared<const MD>(Pairs({"s", "1"}));
  EXPECT_EQ(FromIncomingContext(NewIncomingContext(Background(), shared)).first.get(),
            shared.get());
  EXPECT_FALSE(FromIncomingContext(Background()).second);
}

}  // namespace
}  // namespace zarn::metadata
