// SPDX-License-Identifier: Apache-2.0
#include "zarn/trace.h"

#include <google/protobuf/message.h>

namespace zarn {

// Constant-initialised: no start-up code runs for it.
constinit std::atomic<bool> EnableTracing{false};

namespace trace {

namespace {

// One mutex covers both hooks. New and NewEventLog copy a hook out under mu and call the copy
// after unlocking, so a hook may install another hook without deadlocking.
struct hooks {
  std::mutex mu;
  std::function<void(const std::shared_ptr<Trace>&)> trace;        // guarded by mu
  std::function<void(const std::shared_ptr<EventLog>&)> eventLog;  // guarded by mu
};

hooks& testHooks() {
  // Allocated once and never deleted, so code that runs during static destruction can still reach
  // the hooks. The function-local static also makes a first call from two threads at once build
  // just one object.
  static hooks* h = new hooks;
  return *h;
}

// The key of the trace in a context.
const char traceKey = 0;

}  // namespace

Trace::Trace(std::string family, std::string title)
    : family_(std::move(family)), title_(std::move(title)) {}

void Trace::addLine(std::function<std::string()> render, bool sensitive) {
  std::lock_guard<std::mutex> l(mu_);
  // Tested under the same lock that Finish takes, so no line can slip in once finished_ is set.
  if (finished_) return;
  items_.push_back(item{std::move(render), sensitive});
}

void Trace::LazyLog(std::shared_ptr<const Stringer> x, bool sensitive) {
  // The closure shares ownership of x, which keeps the object alive until the trace drops the
  // item. String runs when Lines is called, not here; a null x becomes the line "<nil>".
  addLine([x = std::move(x)] { return x ? x->String() : std::string("<nil>"); }, sensitive);
}

void Trace::SetError() {
  std::lock_guard<std::mutex> l(mu_);
  // Not gated by finished_: a failure reported after Finish still counts, unlike a late line.
  failed_ = true;
}

void Trace::Finish() {
  std::lock_guard<std::mutex> l(mu_);
  finished_ = true;
}

std::vector<std::string> Trace::Lines() const {
  std::vector<item> items;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copying the closures also copies the pointers they hold, so rendering can go on unlocked
    // while other threads add lines. Each call renders afresh, so two calls may return different
    // text for the same item.
    items = items_;
  }
  // Rendering may take the items' own locks (a first line's); never under ours.
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const item& it : items) out.push_back(it.render());
  return out;
}

bool Trace::Failed() const {
  std::lock_guard<std::mutex> l(mu_);
  return failed_;
}

bool Trace::Finished() const {
  std::lock_guard<std::mutex> l(mu_);
  return finished_;
}

EventLog::EventLog(std::string family, std::string title)
    : family_(std::move(family)), title_(std::move(title)) {}

void EventLog::add(std::string line, bool isError) {
  std::lock_guard<std::mutex> l(mu_);
  if (finished_) return;
  // The text arrives already formatted by Printf or Errorf, so an event log has no deferred
  // rendering.
  lines_.push_back(isError ? "ERROR: " + line : std::move(line));
}

void EventLog::Finish() {
  std::lock_guard<std::mutex> l(mu_);
  finished_ = true;
}

std::vector<std::string> EventLog::Lines() const {
  std::lock_guard<std::mutex> l(mu_);
  return lines_;
}

bool EventLog::Finished() const {
  std::lock_guard<std::mutex> l(mu_);
  return finished_;
}

std::shared_ptr<Trace> New(std::string family, std::string title) {
  auto tr = std::make_shared<Trace>(std::move(family), std::move(title));
  std::function<void(const std::shared_ptr<Trace>&)> hook;
  {
    hooks& h = testHooks();
    std::lock_guard<std::mutex> l(h.mu);
    hook = h.trace;
  }
  // Calling an empty std::function would throw, hence the test. The hook runs before the caller
  // gets the trace, so it sees one without lines unless it adds them itself.
  if (hook) hook(tr);
  return tr;
}

std::shared_ptr<EventLog> NewEventLog(std::string family, std::string title) {
  auto el = std::make_shared<EventLog>(std::move(family), std::move(title));
  std::function<void(const std::shared_ptr<EventLog>&)> hook;
  {
    hooks& h = testHooks();
    std::lock_guard<std::mutex> l(h.mu);
    hook = h.eventLog;
  }
  if (hook) hook(el);
  return el;
}

ContextPtr NewContext(const ContextPtr& ctx, std::shared_ptr<Trace> tr) {
  // The key is the address of traceKey, which no other object shares; its value is never read.
  return WithValue(ctx, &traceKey, std::move(tr));
}

std::shared_ptr<Trace> FromContext(const ContextPtr& ctx) {
  if (!ctx) return nullptr;
  return std::const_pointer_cast<Trace>(ctx->ValueAs<Trace>(&traceKey));
}

void SetNewTraceHookForTesting(std::function<void(const std::shared_ptr<Trace>&)> hook) {
  hooks& h = testHooks();
  std::lock_guard<std::mutex> l(h.mu);
  h.trace = std::move(hook);
}

void SetNewEventLogHookForTesting(std::function<void(const std::shared_ptr<EventLog>&)> hook) {
  hooks& h = testHooks();
  std::lock_guard<std::mutex> l(h.mu);
  h.eventLog = std::move(hook);
}

}  // namespace trace

std::string methodFamily(std::string_view m) {
  if (!m.empty() && m.front() == '/') m.remove_prefix(1);
  // Cutting at the slash must come before the search for the last dot: "a/b.c" gives "a", while
  // the other order would give "c".
  if (size_t i = m.find('/'); i != std::string_view::npos) m = m.substr(0, i);
  if (size_t i = m.rfind('.'); i != std::string_view::npos) m = m.substr(i + 1);
  return std::string(m);
}

void firstLine::SetRemoteAddr(Addr addr) {
  std::lock_guard<std::mutex> l(mu);
  // May be called after the line was logged; the next String call shows the new address.
  remoteAddr = std::move(addr);
}

std::string firstLine::String() const {
  std::lock_guard<std::mutex> l(mu);
  std::string s = "RPC: ";
  s += client ? "to" : "from";
  s += Sprintf(" %v deadline:", remoteAddr.empty() ? std::string("<nil>") : remoteAddr.String());
  s += deadline != Duration::zero() ? FormatDuration(deadline) : std::string("none");
  return s;
}

namespace {

std::shared_ptr<const google::protobuf::Message> copyOf(const google::protobuf::Message* m) {
  if (m == nullptr) return nullptr;
  // New on the instance creates the same concrete message type, which CopyFrom needs, though only
  // the base type is known here.
  std::shared_ptr<google::protobuf::Message> c(m->New());
  c->CopyFrom(*m);
  return c;
}

}  // namespace

payload::payload(bool isSent, const google::protobuf::Message* m) : sent(isSent), msg(copyOf(m)) {}

std::string payload::String() const {
  std::string text = msg ? msg->ShortDebugString() : std::string("<nil>");
  std::string s = (sent ? "sent: " : "recv: ") + text;
  // The prefix counts towards the limit: "sent: " takes 6 of the 100 bytes and leaves 94 for the
  // message.
  if (s.size() > truncateSize) s.resize(truncateSize);
  return s;
}

}  // namespace zarn
