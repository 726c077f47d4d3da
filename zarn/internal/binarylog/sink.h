// SPDX-License-Identifier: Apache-2.0
// Sink: where a method logger's entries go. The programs' sink discards them.
//
// Thread safety: a sink receives Write calls from several threads at once (the tasks of one
// call, and every logged call); implementations must accept that.
#ifndef ZARN_INTERNAL_BINARYLOG_SINK_H_
#define ZARN_INTERNAL_BINARYLOG_SINK_H_

#include <memory>

#include "zarn/base/error.h"
#include "zarn/binarylog/zarn_binarylog_v1/binarylog.pb.h"

namespace zarn::internal::binarylog {

namespace binlogpb = ::zarn::binarylog::v1;

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes ownership of one entry. A failure is the sink's own affair: loggers ignore it.
  virtual Error Write(std::unique_ptr<binlogpb::ZarnLogEntry> entry) = 0;
  virtual Error Close() = 0;
};

// Drops every entry; both operations succeed. Stateless.
class noopSink final : public Sink {
 public:
  Error Write(std::unique_ptr<binlogpb::ZarnLogEntry>) override { return Error(); }
  Error Close() override { return Error(); }
};

// The process-wide sink of new method loggers: one noopSink, alive for the whole process.
const std::shared_ptr<Sink>& defaultSink();

}  // namespace zarn::internal::binarylog

#endif  // ZARN_INTERNAL_BINARYLOG_SINK_H_
