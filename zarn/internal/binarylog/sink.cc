// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/binarylog/sink.h"

namespace zarn::internal::binarylog {

const std::shared_ptr<Sink>& defaultSink() {
  // Never destroyed: loggers of calls still running at exit keep writing to it.
  static const auto* sink = new std::shared_ptr<Sink>(std::make_shared<noopSink>());
  return *sink;
}

}  // namespace zarn::internal::binarylog
