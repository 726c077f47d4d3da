// SPDX-License-Identifier: Apache-2.0
#include "zarn/status/status.h"

#include <gtest/gtest.h>

#include "zarn/base/context.h"
#include "zarn/vantle/protobuf/duration.pb.h"
#include "zarn/vantle/protobuf/timestamp.pb.h"

namespace zarn::status {
namespace {

using codes::Code;

vantle::protobuf::Duration MakeDuration(int64_t s, int32_t n) {
  vantle::protobuf::Duration d;
  d.set_seconds(s);
  d.set_nanos(n);
  return d;
}

// An error kind of another package that offers a status.
class CarrierError final : public ErrorRep, public StatusCarrier {
 public:
  // Shares no class with the status error except the two bases, so a lookup can find its status
  // only through StatusCarrier.
  explicit CarrierError(Status st) : st_(std::move(st)) {}
  std::string Text() const override { return "carrier"; }
  Status ZARNStatus() const override { return st_; }

 private:
  Status st_;
};

TEST(StatusTest, AbsentStatusReadsAsSuccess) {
  Status st;
  EXPECT_TRUE(st.absent());
  EXPECT_EQ(st.Code(), Code::OK);
  EXPECT_EQ(st.Message(), "");
  EXPECT_EQ(st.Proto(), nullptr);
  EXPECT_FALSE(st.Err());
  EXPECT_TRUE(st.Details().empty());
  EXPECT_EQ(statusRawProto(st), nullptr);
}

TEST(StatusTest, OKNeverMakesAnError) {
  // Present, not absent: the message text can be read, yet Err() goes by the code and gives
  // success.
  Status st = New(Code::OK, "all good");
  EXPECT_EQ(st.Message(), "all good");
  EXPECT_FALSE(st.Err());
  EXPECT_FALSE(NewError(Code::OK, "ignored"));
  EXPECT_FALSE(Errorf(Code::OK, "ignored %d", 1));
}

TEST(StatusTest, ErrorTextAndSharing) {
  // The tab escape is followed by the word "here", so the format reads "no %s", a tab, "here", a
  // newline and one two-byte UTF-8 character.
  Error err = Errorf(Code::NotFound, "no %s\there\n\xc3\xa9", "row");
  ASSERT_TRUE(err);
  // The message is printed unchanged, control and non-ASCII characters included.
  EXPECT_EQ(err.Text(), "rpc error: code = NotFound desc = no row\there\n\xc3\xa9");
  EXPECT_EQ(Sprintf("%v", err), err.Text());
  // No name exists for 20, so the text falls back to the number.
  EXPECT_EQ(NewError(static_cast<Code>(20), "x").Text(), "rpc error: code = Code(20) desc = x");

  auto [st, ok] = FromError(err);
  EXPECT_TRUE(ok);
  EXPECT_EQ(st.Code(), Code::NotFound);
  EXPECT_EQ(st.Message(), "no row\there\n\xc3\xa9");
  // The status the error gives shares the error's message, and Err shares it back.
  Status again = Convert(err);
  // Comparing addresses, not contents, shows that no copy is made on the way from error to status,
  // nor from status to error and back in the next check.
  EXPECT_EQ(statusRawProto(st), statusRawProto(again));
  EXPECT_EQ(statusRawProto(Convert(st.Err())), statusRawProto(st));
  // The qualifier is needed: the using-declaration above makes plain Code mean the enum in this
  // namespace, hiding the function. CodeOf() is the same lookup under a name that does not clash.
  EXPECT_EQ(status::Code(err), Code::NotFound);
  EXPECT_EQ(CodeOf(err), Code::NotFound);
}

TEST(StatusTest, FromErrorOfOtherErrors) {
  {
    auto [st, ok] = FromError(Error());
    EXPECT_TRUE(ok);
    // Success maps to the absent status, not to a present one with code OK.
    EXPECT_TRUE(st.absent());
    EXPECT_TRUE(Convert(Error()).absent());
    EXPECT_EQ(Convert(Error()).Code(), Code::OK);
    EXPECT_EQ(status::Code(Error()), Code::OK);
  }
  {
    Error plain = Error::New("disk on fire");
    auto [st, ok] = FromError(plain);
    // False marks a status made up from the error's text. The code alone could not tell, since a
    // carried status may be Unknown as well.
    EXPECT_FALSE(ok);
    EXPECT_EQ(st.Code(), Code::Unknown);
    EXPECT_EQ(st.Message(), "disk on fire");
    EXPECT_EQ(status::Code(plain), Code::Unknown);
  }
  {
    // Any kind offering the mixin is honoured, an absent status included.
    Error carried(std::make_shared<CarrierError>(New(Code::Aborted, "m")));
    auto [st, ok] = FromError(carried);
    EXPECT_TRUE(ok);
    EXPECT_EQ(st.Code(), Code::Aborted);
    EXPECT_EQ(status::Code(carried), Code::Aborted);
    // The error itself is set, yet its code reads OK, because the lookup trusts the carrier and an
    // absent status reads as OK.
    Error absent(std::make_shared<CarrierError>(Status()));
    EXPECT_EQ(status::Code(absent), Code::OK);
    EXPECT_TRUE(FromError(absent).second);
  }
}

TEST(StatusTest, FromContextError) {
  struct Case {
    Error err;
    Code code;
    std::string msg;
  } cases[] = {
      {ErrDeadlineExceeded(), Code::DeadlineExceeded, "context deadline exceeded"},
      {ErrCanceled(), Code::Canceled, "context canceled"},
      // Same text, another identity: not the context's error.
      {Error::New("context canceled"), Code::Unknown, "context canceled"},
      {Error::New("other"), Code::Unknown, "other"},
  };
  for (const auto& c : cases) {
    Status st = FromContextError(c.err);
    EXPECT_EQ(st.Code(), c.code) << c.msg;
    EXPECT_EQ(st.Message(), c.msg);
  }
  // Success is kept out of the table because it gives an absent status, which the code and message
  // checks alone would not tell from a present, empty OK one.
  EXPECT_TRUE(FromContextError(Error()).absent());
}

TEST(StatusTest, IsComparesMessages) {
  auto d = MakeDuration(3, 4);
  // Builds a status error with one detail. Returning it from the lambda is fine although the
  // statuses are locals: the error shares ownership of the message, and the detail was copied into
  // it.
  auto with = [&](Code c, const std::string& msg) {
    auto [st, err] = New(c, msg).WithDetails({&d});
    EXPECT_FALSE(err);
    return st.Err();
  };
  // The two errors hold separate messages, so this equality, like the next one, comes from
  // comparing fields rather than pointers.
  EXPECT_TRUE(NewError(Code::Internal, "a").Is(NewError(Code::Internal, "a")));
  EXPECT_TRUE(with(Code::Internal, "a").Is(with(Code::Internal, "a")));
  // Same code and text, but one side has a detail and the other has none.
  EXPECT_FALSE(with(Code::Internal, "a").Is(NewError(Code::Internal, "a")));
  EXPECT_FALSE(NewError(Code::Internal, "a").Is(NewError(Code::Internal, "b")));
  EXPECT_FALSE(NewError(Code::Internal, "a").Is(NewError(Code::Unknown, "a")));
  // The text is exactly what the status error prints. It must still differ in both directions, as
  // equality needs the same kind of error and not just the same text.
  Error plain = Error::New("rpc error: code = Internal desc = a");
  EXPECT_FALSE(NewError(Code::Internal, "a").Is(plain));
  EXPECT_FALSE(plain.Is(NewError(Code::Internal, "a")));
}

TEST(StatusTest, ProtoRoundTripIsDeep) {
  vantle::rpc::Status p;
  p.set_code(5);
  p.set_message("gone");
  Status st = FromProto(p);
  // Changing the source after the call shows that FromProto() took a copy. Changing the result of
  // Proto() below shows the same for the other direction.
  p.set_message("changed after");
  EXPECT_EQ(st.Message(), "gone");
  auto copy = st.Proto();
  ASSERT_NE(copy, nullptr);
  copy->set_code(1);
  EXPECT_EQ(st.Code(), Code::NotFound);
  EXPECT_NE(copy.get(), statusRawProto(st));
}

TEST(StatusTest, DetailsRoundTrip) {
  Status base = New(Code::FailedPrecondition, "bad");
  auto d = MakeDuration(7, 8);
  vantle::protobuf::Timestamp ts;
  ts.set_seconds(1700000000);
  auto [one, err1] = base.WithDetails({&d});
  ASSERT_FALSE(err1);
  // Starts from the status that already has one Duration, so the result holds Duration, Timestamp,
  // Duration, in that order.
  auto [two, err2] = one.WithDetails({&ts, &d});
  ASSERT_FALSE(err2);
  // Receivers stay as they were.
  EXPECT_TRUE(base.Details().empty());
  EXPECT_EQ(one.Details().size(), 1u);

  // Borrowed from the status, so it is valid only while something shares that message; here that
  // is the local status itself.
  const vantle::rpc::Status* raw = statusRawProto(two);
  ASSERT_EQ(raw->details_size(), 3);
  EXPECT_EQ(raw->details(0).type_url(), "type.vantleapis.com/vantle.protobuf.Duration");
  EXPECT_EQ(raw->details(1).type_url(), "type.vantleapis.com/vantle.protobuf.Timestamp");
  // FailedPrecondition is 9. The code and text of the first status have passed through both
  // copies.
  EXPECT_EQ(raw->code(), 9);
  EXPECT_EQ(raw->message(), "bad");

  auto details = two.Details();
  ASSERT_EQ(details.size(), 3u);
  // Entry 0 was carried over from the first call and entry 2 was appended by the second; both were
  // packed from the same Duration.
  for (size_t i : {0u, 2u}) {
    auto* m = std::get_if<0>(&details[i]);
    // The first half fails when the entry holds an Error, the second when it holds a null message
    // pointer.
    ASSERT_TRUE(m && *m) << i;
    auto* got = dynamic_cast<vantle::protobuf::Duration*>(m->get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->seconds(), 7);
    EXPECT_EQ(got->nanos(), 8);
  }
  auto* m = std::get_if<0>(&details[1]);
  ASSERT_TRUE(m && *m);
  auto* got = dynamic_cast<vantle::protobuf::Timestamp*>(m->get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->seconds(), 1700000000);
}

TEST(StatusTest, DetailsOfUnknownOrBrokenTypesGiveErrorsInPlace) {
  auto d = MakeDuration(1, 2);
  vantle::rpc::Status p;
  p.set_code(13);
  *p.add_details() = [] {
    vantle::protobuf::Any a;
    // No such type is linked in, so decoding ends at the name lookup, before the value is looked
    // at.
    a.set_type_url("type.vantleapis.com/no.such.Type");
    a.set_value("\x08\x01");
    return a;
  }();
  {
    vantle::protobuf::Any* a = p.add_details();
    // A good detail between two bad ones shows that a failure neither stops the decoding nor
    // shifts later entries.
    a->set_type_url("type.vantleapis.com/vantle.protobuf.Duration");
    a->set_value(d.SerializeAsString());
  }
  {
    // A truncated varint does not decode.
    vantle::protobuf::Any* a = p.add_details();
    a->set_type_url("type.vantleapis.com/vantle.protobuf.Duration");
    a->set_value("\x08\xff");
  }
  // The status is a temporary, gone after this statement. The entries stay usable because each
  // owns its decoded message or error.
  auto details = FromProto(p).Details();
  ASSERT_EQ(details.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<Error>(details[0]));
  // Holding the Error alternative is not enough: a default Error means success, so the error must
  // also be set.
  EXPECT_TRUE(std::get<Error>(details[0]));
  EXPECT_NE(std::get<Error>(details[0]).Text().find("no.such.Type"), std::string::npos);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<google::protobuf::Message>>(details[1]));
  auto* got = dynamic_cast<vantle::protobuf::Duration*>(std::get<0>(details[1]).get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->seconds(), 1);
  ASSERT_TRUE(std::holds_alternative<Error>(details[2]));
  EXPECT_TRUE(std::get<Error>(details[2]));
}

TEST(StatusTest, WithDetailsOnOKFails) {
  auto d = MakeDuration(1, 0);
  // One absent status and one present OK status take the same path, because WithDetails() tests
  // the code and not absence.
  for (Status st : {Status(), New(Code::OK, "fine")}) {
    auto [got, err] = st.WithDetails({&d});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "no error details for status with code OK");
    EXPECT_TRUE(got.absent());
    EXPECT_TRUE(st.Details().empty());
  }
}

}  // namespace
}  // namespace zarn::status
