// SPDX-License-Identifier: Apache-2.0
// Request tracing of calls, and the small tracing facility the traces are written to.
//
// The facility (namespace zarn::trace) is our own and keeps what it is given in memory: a Trace
// holds the lines of one call, an EventLog the lines of one long-lived object (a server). Nothing
// displays them; tests read them back (Lines) through the creation hooks. Lines logged with
// LazyLog are rendered only when read. The switch EnableTracing is false at start and nothing in
// either program sets it, so no trace is made unless an embedding program turns it on before
// making calls or servers.
//
// The call records (package zarn): methodFamily, the first line of a call's trace, the message
// lines, and traceInfo, which pairs a call's trace with its first line. The first line's text
// says "to" on the client and "from" on the server.
//
// Thread safety: every operation may be called from any thread. A firstLine guards its address
// with its own mutex, since a reader may render it from another thread; a payload keeps its own
// copy of the message, so it may be rendered after the caller's message is gone.
#ifndef ZARN_TRACE_H_
#define ZARN_TRACE_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/format.h"
#include "zarn/base/net.h"
#include "zarn/base/wait.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zarn {

// Whether calls (and servers) are traced; read when each starts.
extern std::atomic<bool> EnableTracing;

namespace trace {

// A line whose text is made when it is read.
class Stringer {
 public:
  virtual ~Stringer() = default;
  virtual std::string String() const = 0;
};

// The trace of one call.
class Trace {
 public:
  Trace(std::string family, std::string title);
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Logs a line rendered when read; `sensitive` marks lines that may carry user data.
  void LazyLog(std::shared_ptr<const Stringer> x, bool sensitive);
  // Logs a formatted line (formatted now: the arguments need not outlive the call).
  template <typename... A>
  void LazyPrintf(std::string_view format, const A&... a) {
    addLine([line = Sprintf(format, a...)] { return line; }, false);
  }
  // Marks the trace as failed.
  void SetError();
  // Ends the trace; later lines are dropped.
  void Finish();

  const std::string& family() const { return family_; }
  const std::string& title() const { return title_; }
  // The lines so far, rendered now.
  std::vector<std::string> Lines() const;
  bool Failed() const;
  bool Finished() const;

 private:
  struct item {
    std::function<std::string()> render;
    bool sensitive = false;
  };
  void addLine(std::function<std::string()> render, bool sensitive);

  const std::string family_;
  const std::string title_;
  mutable std::mutex mu_;
  std::vector<item> items_;  // guarded by mu_
  bool failed_ = false;      // guarded by mu_
  bool finished_ = false;    // guarded by mu_
};

// The event log of one long-lived object.
class EventLog {
 public:
  EventLog(std::string family, std::string title);
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  template <typename... A>
  void Printf(std::string_view format, const A&... a) {
    add(Sprintf(format, a...), false);
  }
  // An error line ("ERROR: " and the text).
  template <typename... A>
  void Errorf(std::string_view format, const A&... a) {
    add(Sprintf(format, a...), true);
  }
  void Finish();

  const std::string& family() const { return family_; }
  const std::string& title() const { return title_; }
  std::vector<std::string> Lines() const;
  bool Finished() const;

 private:
  void add(std::string line, bool isError);

  const std::string family_;
  const std::string title_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool finished_ = false;           // guarded by mu_
};

// A new trace / event log; the testing hook, when set, sees each one as it is made.
std::shared_ptr<Trace> New(std::string family, std::string title);
std::shared_ptr<EventLog> NewEventLog(std::string family, std::string title);

// A child of ctx carrying tr; the trace stored in ctx, or null.
ContextPtr NewContext(const ContextPtr& ctx, std::shared_ptr<Trace> tr);
std::shared_ptr<Trace> FromContext(const ContextPtr& ctx);

// Hooks that see every new trace / event log (empty to remove). For tests.
void SetNewTraceHookForTesting(std::function<void(const std::shared_ptr<Trace>&)> hook);
void SetNewEventLogHookForTesting(std::function<void(const std::shared_ptr<EventLog>&)> hook);

}  // namespace trace

// The most bytes of a message line.
inline constexpr size_t truncateSize = 100;

// The trace family of a method path: one leading "/" dropped, cut at the next "/", then what
// follows the last "." ("/zarn.testing.TestService/UnaryCall" -> "TestService").
std::string methodFamily(std::string_view m);

// The first line of a call's trace: "RPC: to <addr> deadline:<d>" on the client, "from" on the
// server; "<nil>" while the address is unknown, "none" for no deadline.
class firstLine final : public trace::Stringer {
 public:
  firstLine(bool isClient, Addr addr, Duration left)
      : client(isClient), remoteAddr(std::move(addr)), deadline(left) {}
  void SetRemoteAddr(Addr addr);
  std::string String() const override;

  mutable std::mutex mu;
  const bool client;
  Addr remoteAddr;  // guarded by mu; empty while unknown
  // Time left until the deadline when the call started; 0: no deadline.
  const Duration deadline;
};

// A message line: "sent: <msg>" or "recv: <msg>", cut to its first truncateSize bytes.
class payload final : public trace::Stringer {
 public:
  payload(bool isSent, const google::protobuf::Message* m);
  std::string String() const override;

  const bool sent;
  // A copy of the message; null for none.
  const std::shared_ptr<const google::protobuf::Message> msg;
};

// A fixed text as a line.
class stringer final : public trace::Stringer {
 public:
  explicit stringer(std::string s) : text(std::move(s)) {}
  std::string String() const override { return text; }
  const std::string text;
};

// A call's trace record: the trace (null once finished) and its first line.
struct traceInfo {
  std::shared_ptr<trace::Trace> tr;
  std::shared_ptr<zarn::firstLine> firstLine;
};

}  // namespace zarn

#endif  // ZARN_TRACE_H_
