// SPDX-License-Identifier: Apache-2.0
// Status: how a call ended. A code, a message and optional typed details, held in a shared,
// never-changed vantle.rpc.Status message; and the status error, the error form of a status.
//
// Status is a cheap value (one shared pointer). A default-constructed Status is absent and
// stands for success: every accessor accepts it (Code() is OK, Message() empty, Proto() null).
// Operations that would change a status return a new one.
//
// An error offers a status by implementing the StatusCarrier mixin on its ErrorRep; the lookups
// FromError, Convert and Code test for that mixin, not for a concrete kind. The status error made
// by Err()/NewError()/Errorf() is one such kind; it shares the message of its status.
//
// Thread safety: statuses and their messages are immutable; share them freely between threads.
#ifndef ZARN_STATUS_STATUS_H_
#define ZARN_STATUS_STATUS_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zarn/base/error.h"
#include "zarn/base/format.h"
#include "zarn/codes/codes.h"
#include "zarn/vantle/rpc/status.pb.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zarn::status {

class Status;

// Mixin of an ErrorRep that stands for a status.
class StatusCarrier {
 public:
  virtual ~StatusCarrier() = default;
  virtual Status ZARNStatus() const = 0;
};

// One decoded detail: the message, or the error that unpacking it gave.
using Detail = std::variant<std::unique_ptr<google::protobuf::Message>, Error>;

class Status {
 public:
  // The absent status (success).
  Status() = default;
  // Shares s without copying; the caller must not change *s afterwards. Null gives the absent
  // status.
  explicit Status(std::shared_ptr<const vantle::rpc::Status> s) : s_(std::move(s)) {}

  bool absent() const { return s_ == nullptr; }

  // The message's code; OK for an absent status.
  codes::Code Code() const;
  // The message text; empty for an absent status.
  std::string Message() const;
  // A deep copy of the underlying message; null for an absent status.
  std::unique_ptr<vantle::rpc::Status> Proto() const;
  // Success when Code() is OK; otherwise a status error sharing this status's message.
  Error Err() const;

  // A new status holding a copy of this one's message with each detail packed into a
  // vantle.protobuf.Any and appended, in order; the receiver is unchanged. For an OK (or absent)
  // status: an absent status and "no error details for status with code OK". A detail that
  // cannot be packed gives an absent status and that error. Details are borrowed for the call.
  std::pair<Status, Error> WithDetails(
      const std::vector<const google::protobuf::Message*>& details) const;

  // One entry per detail, in order: the message decoded as the type its URL names (looked up
  // among the generated message types linked into the program), or the error met decoding it.
  // Empty for an absent status.
  std::vector<Detail> Details() const;

 private:
  friend const vantle::rpc::Status* statusRawProto(const Status& st);
  std::shared_ptr<const vantle::rpc::Status> s_;
};

// A new status with the code and message and no details.
Status New(codes::Code c, std::string msg);
template <typename... A>
Status Newf(codes::Code c, std::string_view fmt, const A&... a) {
  return New(c, Sprintf(fmt, a...));
}
// A present OK status (code OK, no message) kept for the life of the process and copied without
// a shared count: every call that ends well, on every loop, copies one.
const Status& LastingOK();

// New(c, msg).Err(): success when c is OK.
Error NewError(codes::Code c, std::string msg);
template <typename... A>
Error Errorf(codes::Code c, std::string_view fmt, const A&... a) {
  return NewError(c, Sprintf(fmt, a...));
}

// A status over a deep copy of s.
Status FromProto(const vantle::rpc::Status& s);

// Success: absent status and true. An error offering a status: that status and true. Any other
// error: a new Unknown status with the error's text, and false.
std::pair<Status, bool> FromError(const Error& err);
// FromError without the flag.
Status Convert(const Error& err);
// OK for success; the carried status's code; Unknown for any other error.
codes::Code Code(const Error& err);
// Same as Code(err), for callers where the name Code is taken.
inline codes::Code CodeOf(const Error& err) { return Code(err); }

// The status of an error of the context facility: absent for success, DeadlineExceeded or
// Canceled (recognised by identity with ErrDeadlineExceeded()/ErrCanceled()) with the error's
// text, Unknown with the error's text for anything else.
Status FromContextError(const Error& err);

// The underlying message itself (not a copy), null for an absent status. Valid as long as some
// Status or status error shares it.
const vantle::rpc::Status* statusRawProto(const Status& st);

}  // namespace zarn::status

#endif  // ZARN_STATUS_STATUS_H_
