// SPDX-License-Identifier: Apache-2.0
#include "zarn/status/status.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "zarn/base/context.h"

namespace zarn::status {

// A status used as an error; shares its status's message.
class statusError final : public ErrorRep, public StatusCarrier {
 public:
  // The message must not be null, since Text() and IsEqual() dereference it unchecked. Err()
  // ensures this: a code other than OK implies a message.
  explicit statusError(std::shared_ptr<const vantle::rpc::Status> s) : s_(std::move(s)) {}

  // The stored number is turned back into a code for printing, so 5 reads "NotFound", while a
  // number without a name, such as 20, reads "Code(20)".
  std::string Text() const override {
    return Sprintf("rpc error: code = %s desc = %s", static_cast<codes::Code>(s_->code()),
                   s_->message());
  }
  Status ZARNStatus() const override { return Status(s_); }
  // Equal when the other is a status error too and the messages are equal field by field.
  bool IsEqual(const ErrorRep& other) const override {
    const auto* o = dynamic_cast<const statusError*>(&other);
    if (o == nullptr) return false;
    return google::protobuf::util::MessageDifferencer::Equals(*s_, *o->s_);
  }

 private:
  const std::shared_ptr<const vantle::rpc::Status> s_;
};

namespace {

// Written in front of the type name when packing. Unpack() ignores what stands before the last
// slash, so details packed with another prefix decode too.
constexpr std::string_view kTypeURLPrefix = "type.vantleapis.com/";

Detail Unpack(const vantle::protobuf::Any& any) {
  std::string_view url = any.type_url();
  auto slash = url.rfind('/');
  // Keeps what follows the last slash: "type.vantleapis.com/vantle.protobuf.Duration" gives
  // "vantle.protobuf.Duration". A URL without a slash is taken whole as the name.
  std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
  const google::protobuf::Descriptor* desc =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (desc == nullptr) return zarn::Errorf("unknown detail message type %q", any.type_url());
  const google::protobuf::Message* proto =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
  if (proto == nullptr) return zarn::Errorf("unknown detail message type %q", any.type_url());
  // The prototype belongs to the factory; New() makes a separate, empty message of the same type
  // that the caller owns.
  std::unique_ptr<google::protobuf::Message> msg(proto->New());
  if (!msg->ParseFromString(any.value())) {
    return zarn::Errorf("cannot decode detail of type %q", name);
  }
  return msg;
}

}  // namespace

codes::Code Status::Code() const {
  // The cast does not check the range, so a number outside the named codes is passed on as it is.
  return s_ ? static_cast<codes::Code>(s_->code()) : codes::Code::OK;
}

std::string Status::Message() const { return s_ ? s_->message() : std::string(); }

std::unique_ptr<vantle::rpc::Status> Status::Proto() const {
  if (!s_) return nullptr;
  return std::make_unique<vantle::rpc::Status>(*s_);
}

Error Status::Err() const {
  // Tests the code, not absence: a present status with code OK also gives success, and its message
  // text is dropped. Past this line s_ cannot be null.
  if (Code() == codes::Code::OK) return Error();
  return Error(std::make_shared<statusError>(s_));
}

std::pair<Status, Error> Status::WithDetails(
    const std::vector<const google::protobuf::Message*>& details) const {
  // This also guards the dereference below, as an absent status reads as OK.
  if (Code() == codes::Code::OK) {
    return {Status(), Error::New("no error details for status with code OK")};
  }
  // Other statuses and errors may share the message, so details are added to a copy. Those already
  // present are copied along and stay in front.
  auto copy = std::make_shared<vantle::rpc::Status>(*s_);
  for (const google::protobuf::Message* d : details) {
    // A failure part way through discards the copy, with whatever was packed before it, so no
    // partly filled status gets out.
    if (d == nullptr) return {Status(), Error::New("proto: cannot pack a null detail message")};
    vantle::protobuf::Any* any = copy->add_details();
    any->set_type_url(std::string(kTypeURLPrefix) + d->GetDescriptor()->full_name());
    if (!d->SerializeToString(any->mutable_value())) {
      return {Status(), zarn::Errorf("proto: cannot encode detail of type %q",
                                     d->GetDescriptor()->full_name())};
    }
  }
  return {Status(std::move(copy)), Error()};
}

std::vector<Detail> Status::Details() const {
  std::vector<Detail> out;
  if (!s_) return out;
  out.reserve(s_->details_size());
  // A detail that fails to decode becomes an Error entry instead of being skipped, so entry i of
  // the result belongs to detail i of the message.
  for (const auto& any : s_->details()) out.push_back(Unpack(any));
  return out;
}

const Status& LastingOK() {
  // The aliasing constructor with an empty owner gives a pointer that has no control block: copies
  // touch no counter, and nothing deletes the message. The Status is held by pointer too, so no
  // destructor runs at exit while other threads may still copy it.
  static const Status* ok = new Status(std::shared_ptr<const vantle::rpc::Status>(
      std::shared_ptr<const vantle::rpc::Status>(), new vantle::rpc::Status()));
  return *ok;
}

Status New(codes::Code c, std::string msg) {
  auto s = std::make_shared<vantle::rpc::Status>();
  s->set_code(static_cast<int32_t>(c));
  s->set_message(std::move(msg));
  return Status(std::move(s));
}

Error NewError(codes::Code c, std::string msg) { return New(c, std::move(msg)).Err(); }

Status FromProto(const vantle::rpc::Status& s) {
  return Status(std::make_shared<vantle::rpc::Status>(s));
}

std::pair<Status, bool> FromError(const Error& err) {
  if (!err) return {Status(), true};
  // The carrier's status is returned as it is, with true, even when it is absent or OK.
  if (const auto* carrier = err.As<StatusCarrier>()) return {carrier->ZARNStatus(), true};
  return {New(codes::Code::Unknown, err.Text()), false};
}

Status Convert(const Error& err) { return FromError(err).first; }

codes::Code Code(const Error& err) {
  if (!err) return codes::Code::OK;
  // Finds a status the same way as FromError(), but without building an Unknown status for other
  // errors just to read its code.
  if (const auto* carrier = err.As<StatusCarrier>()) return carrier->ZARNStatus().Code();
  return codes::Code::Unknown;
}

Status FromContextError(const Error& err) {
  if (!err) return Status();
  // The comparison goes by identity, so an error that merely has the same text falls through to
  // Unknown.
  if (err == ErrDeadlineExceeded()) return New(codes::Code::DeadlineExceeded, err.Text());
  if (err == ErrCanceled()) return New(codes::Code::Canceled, err.Text());
  return New(codes::Code::Unknown, err.Text());
}

const vantle::rpc::Status* statusRawProto(const Status& st) { return st.s_.get(); }

}  // namespace zarn::status
