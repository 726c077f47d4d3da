// SPDX-License-Identifier: Apache-2.0
// StreamDesc: the description of one streaming method, shared by the client (NewStream takes
// one) and the server (a service's Streams table lists them).
//
// Descriptors are plain data that generated service code keeps as static data for the life of
// the program; the server references the rows it registers, so a descriptor must outlive every
// server it is registered with.
#ifndef ZARN_STREAM_DESC_H_
#define ZARN_STREAM_DESC_H_

#include <functional>
#include <string>

#include "zarn/base/error.h"

namespace zarn {

class ServerStream;

// The base of every service implementation. Generated handler interfaces derive from it
// virtually, so one object may implement several services; a handler receives the registered
// implementation as a ServiceImpl* and casts it to its interface (dynamic_cast).
class ServiceImpl {
 public:
  virtual ~ServiceImpl() = default;
};

// Generated streaming handler: runs one call on the server stream and returns how it ended
// (success, a status error, or any error, which the server reports as Unknown). `srv` is the
// registered implementation, or null for a call run on the server's unknown-method handler.
using StreamHandler = std::function<Error(ServiceImpl* srv, ServerStream& stream)>;

struct StreamDesc {
  // The method name within its service ("FullDuplexCall").
  std::string StreamName;
  // Server side only; the client ignores it.
  StreamHandler Handler;
  // Which sides send more than one message.
  bool ServerStreams = false;
  bool ClientStreams = false;
};

}  // namespace zarn

#endif  // ZARN_STREAM_DESC_H_
