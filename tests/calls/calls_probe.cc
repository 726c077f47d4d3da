// SPDX-License-Identifier: Apache-2.0
// Test-only probe: dials one channel to a scripted server and makes calls on it, printing what it
// saw, one fact per line, for the peer tests to check:
//
//   calls_probe --addr=H:P --mode=STEP[,STEP...] [--repeat=N] [--method=/s/M] [--size=N]
//               [--msgs=N] [--service_config=JSON] [--header_opt] [--trailer_opt]
//               [--wait_for_ready] [--timeout_ms=N] [--max_send=N] [--max_recv=N]
//               [--buffer=N] [--count_after] [--stats] [--channelz] [--tokens] [--trace]
//               [--no_block] [--commit_early]
//
// Steps: unary, server_stream, client_stream, bidi_cancel (cancel while blocked in RecvMsg),
// close_channel (close the channel while blocked in RecvMsg; last step), unary_close (close the
// channel while a unary call on the background context waits; last step), cancel_backoff and
// close_backoff (cancel, or close the channel, while a retry waits out its back-off),
// send_after_close,
// subchannel (a server-streaming stream on the channel's subchannel), subchannel_close (the
// subchannel shuts down while the stream is open).
//
// Lines: "status <code> <message>" per call ("status 0 EOF" for a stream's clean end),
// "reply <n>" / "recv <n>" per message (n: the reply's message length), "send_err <code>
// <message>", "header k=v" / "trailer k=v" (after the call; "untouched=yes" when the option
// wrote nothing), then at the end "after <n>", "stats ...", "calls ...", "subcalls ...",
// "tokens <x>", "trace <line>".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarn/balancer/balancer.h"
#include "zarn/base/context.h"
#include "zarn/base/format.h"
#include "zarn/call_options.h"
#include "zarn/clientconn.h"
#include "zarn/codes/codes.h"
#include "zarn/internal/channelz/channelz.h"
#include "zarn/metadata/metadata.h"
#include "zarn/pickfirst.h"
#include "zarn/stats/stats.h"
#include "zarn/status/status.h"
#include "zarn/stream.h"
#include "zarn/trace.h"
#include "zarn/vantle/rpc/status.pb.h"

using namespace std::chrono_literals;
using zarn::Error;

namespace {

// Turns the command line into Flags, dials one channel through a balancer that records its
// subchannel, and lets Runner carry out the steps in order, the whole list once per repeat. Each
// step makes a call and prints its outcome. Meanwhile the call option, stats handler and trace
// hook gather counts and traces in shared state that callbacks may touch from other threads. main
// prints those totals after the last step and then closes the channel.
struct Flags {
  std::string addr, method = "/calls.Test/Call", serviceConfig;
  std::vector<std::string> steps;
  // For the three limits -1 means the option isn't passed at all, because 0 is a limit a test may
  // want; a timeout of 0 means no deadline.
  long repeat = 1, size = 3, msgs = 1, timeoutMs = 0, maxSend = -1, maxRecv = -1, buffer = -1;
  bool headerOpt = false, trailerOpt = false, waitForReady = false, countAfter = false,
       stats = false, channelz = false, tokens = false, trace = false, noBlock = false,
       commitEarly = false;
};

// The equals sign is part of the match, so one flag's name can't match a longer one. An empty
// value is accepted, and out is left alone when the flag doesn't match.
bool Take(const std::string& a, const char* name, std::string* out) {
  std::string p = std::string("--") + name + "=";
  if (a.rfind(p, 0) != 0) return false;
  *out = a.substr(p.size());
  return true;
}

// Writes the line and its newline under one lock, and flushes so that a reader on a pipe sees each
// fact when it happens, even if the next call blocks.
void Print(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The end-of-stream marker is tested before conversion because it means a clean end. Callers that
// need another label cut off the first seven characters: "status 8 too big" becomes "send_err 8
// too big".
std::string StatusLine(const Error& err) {
  if (err == zarn::ErrEOF()) return "status 0 EOF";
  zarn::status::Status st = zarn::status::Convert(err);
  return zarn::Sprintf("status %d %s", static_cast<int>(st.Code()), st.Message());
}

// Counts `after` steps: how many times a call was ended with a stream.
std::atomic<int> afterCount{0};
// Pairs with afterCv. The count is atomic as well, so Blocked can read it without the lock.
std::mutex afterMu;
std::condition_variable afterCv;

struct countingOption final : zarn::CallOption {
  Error before(zarn::callInfo*) const override { return Error(); }
  void after(zarn::callInfo*) const override {
    {
      // Counting under the mutex keeps a waiter from missing the wake-up between testing its
      // condition and going to sleep.
      std::lock_guard<std::mutex> l(afterMu);
      afterCount.fetch_add(1);
    }
    afterCv.notify_all();
  }
};

// Waits (bounded) for the after count to reach n, then a little longer to catch a second end.
int SettledAfterCount(int n) {
  std::unique_lock<std::mutex> l(afterMu);
  // With n = 1 and one end already counted, this returns at once and the next wait lasts its full
  // 200 ms, giving 1; a second end in that time gives 2. If n isn't reached, the lower count is
  // returned after both waits run out.
  afterCv.wait_for(l, 5s, [n] { return afterCount.load() >= n; });
  afterCv.wait_for(l, 200ms, [n] { return afterCount.load() > n; });
  return afterCount.load();
}

// Counts events by their dynamic type and leaves the contexts as they came, so watching a call
// doesn't alter it.
class countingStats final : public zarn::stats::Handler {
 public:
  void HandleConn(const zarn::ContextPtr&, const zarn::stats::ConnStats&) override {}
  zarn::ContextPtr TagConn(const zarn::ContextPtr& ctx, const zarn::stats::ConnTagInfo&) override {
    return ctx;
  }
  zarn::ContextPtr TagRPC(const zarn::ContextPtr& ctx, const zarn::stats::RPCTagInfo&) override {
    return ctx;
  }
  void HandleRPC(const zarn::ContextPtr&, const zarn::stats::RPCStats& s) override {
    if (dynamic_cast<const zarn::stats::Begin*>(&s)) begin++;
    if (auto* e = dynamic_cast<const zarn::stats::End*>(&s)) {
      end++;
      // An End event marks both good and bad calls; the error it carries tells them apart.
      if (e->Error) endFailed++;
    }
    if (dynamic_cast<const zarn::stats::OutPayload*>(&s)) out++;
    if (dynamic_cast<const zarn::stats::InPayload*>(&s)) in++;
  }
  std::atomic<int> begin{0}, end{0}, endFailed{0}, out{0}, in{0};
};

// pick_first that also hands the test the subchannel it made.
std::mutex scMu;
// Holds the subchannel made last and keeps it alive until the process ends.
std::shared_ptr<zarn::balancer::SubConn> recordedSC;

// Stands between pick_first and the real channel and forwards everything; only the creation of a
// subchannel is noted on the way.
class recordingCC final : public zarn::balancer::ClientConn {
 public:
  explicit recordingCC(std::shared_ptr<zarn::balancer::ClientConn> inner)
      : inner_(std::move(inner)) {}
  std::pair<std::shared_ptr<zarn::balancer::SubConn>, Error> NewSubConn(
      const std::vector<zarn::resolver::Address>& addrs,
      const zarn::balancer::NewSubConnOptions& opts) override {
    // The inner call runs before the lock is taken, so scMu isn't held while channel code
    // executes.
    auto r = inner_->NewSubConn(addrs, opts);
    std::lock_guard<std::mutex> l(scMu);
    recordedSC = r.first;
    return r;
  }
  void RemoveSubConn(const std::shared_ptr<zarn::balancer::SubConn>& sc) override {
    inner_->RemoveSubConn(sc);
  }
  void ResolveNow(const zarn::resolver::ResolveNowOption& o) override { inner_->ResolveNow(o); }
  std::string Target() const override { return inner_->Target(); }
  void UpdateBalancerState(zarn::connectivity::State s,
                           std::shared_ptr<zarn::balancer::Picker> p) override {
    inner_->UpdateBalancerState(s, std::move(p));
  }

 private:
  std::shared_ptr<zarn::balancer::ClientConn> inner_;
};

class recordingBuilder final : public zarn::balancer::Builder {
 public:
  std::shared_ptr<zarn::balancer::Balancer> Build(
      std::shared_ptr<zarn::balancer::ClientConn> cc,
      const zarn::balancer::BuildOptions& opts) override {
    // pick_first receives the wrapper as its channel, which is how its NewSubConn calls reach
    // recordingCC.
    return zarn::newPickfirstBuilder()->Build(std::make_shared<recordingCC>(std::move(cc)), opts);
  }
  // Must equal the name given to WithBalancerName in main, or the recording policy isn't the one
  // chosen.
  std::string Name() const override { return "calls_probe_first"; }
};

std::mutex traceMu;
// Owns the traces beyond the end of their calls, so main can print them after all steps.
std::vector<std::shared_ptr<zarn::trace::Trace>> traces;

// Runs one step at a time on the main thread. The metadata members are reused from call to call,
// and a step that starts a helper thread joins it before returning.
class Runner {
 public:
  Runner(const Flags& f, std::shared_ptr<zarn::ClientConn> cc) : f_(f), cc_(std::move(cc)) {}

  void Step(const std::string& step) {
    if (step == "unary") return Unary();
    if (step == "server_stream") return ServerStream();
    if (step == "client_stream") return ClientStream();
    if (step == "bidi_cancel") return Blocked(false);
    if (step == "close_channel") return Blocked(true);
    if (step == "unary_close") return UnaryClose();
    if (step == "send_after_close") return SendAfterClose();
    if (step == "cancel_backoff") return Backoff(false);
    if (step == "close_backoff") return Backoff(true);
    if (step == "subchannel") return Subchannel(false);
    if (step == "subchannel_close") return Subchannel(true);
    // An empty step also lands here: "--mode=unary," runs unary first and then exits with 2.
    Print("unknown step " + step);
    std::exit(2);
  }

  // main passes this total to SettledAfterCount as the number of ends to wait for.
  int calls = 0;

 private:
  // Both branches return a cancel function, so the steps can release the context in the same way
  // with or without a deadline.
  std::pair<zarn::ContextPtr, zarn::CancelFunc> CallContext() {
    if (f_.timeoutMs > 0) {
      return zarn::WithTimeout(zarn::Background(), std::chrono::milliseconds(f_.timeoutMs));
    }
    return zarn::WithCancel(zarn::Background());
  }

  std::vector<zarn::CallOptionPtr> Options() {
    // Placeholder entries are put back before each call. If the library writes the metadata they
    // are replaced; if not, "untouched=yes" is printed, which tells an unwritten result from an
    // empty one.
    header_ = zarn::metadata::Pairs({"untouched", "yes"});
    trailer_ = zarn::metadata::Pairs({"untouched", "yes"});
    std::vector<zarn::CallOptionPtr> o;
    // The option keeps a pointer to the member, which therefore has to outlive the call; a local
    // variable here would not.
    if (f_.headerOpt) o.push_back(zarn::Header(&header_));
    if (f_.trailerOpt) o.push_back(zarn::Trailer(&trailer_));
    if (f_.waitForReady) o.push_back(zarn::WaitForReady(true));
    if (f_.maxSend >= 0) o.push_back(zarn::MaxCallSendMsgSize(f_.maxSend));
    if (f_.maxRecv >= 0) o.push_back(zarn::MaxCallRecvMsgSize(f_.maxRecv));
    if (f_.buffer >= 0) o.push_back(zarn::MaxRetryRPCBufferSize(f_.buffer));
    if (f_.countAfter) o.push_back(std::make_shared<countingOption>());
    return o;
  }

  // Prints a line per value, so a key k with values a and b gives "header k=a" and "header k=b".
  void PrintMD() {
    auto dump = [](const char* kind, const zarn::metadata::MD& md) {
      for (const auto& [k, vs] : md) {
        for (const auto& v : vs) Print(zarn::Sprintf("%s %s=%s", kind, k, v));
      }
    };
    if (f_.headerOpt) dump("header", header_);
    if (f_.trailerOpt) dump("trailer", trailer_);
  }

  vantle::rpc::Status Request() {
    vantle::rpc::Status req;
    // The size flag sets the length of the text field. The encoded request is a little longer
    // because protobuf adds a tag and a length, which matters when choosing a send limit.
    req.set_message(std::string(static_cast<size_t>(f_.size), 'a'));
    return req;
  }

  void Unary() {
    calls++;
    auto [ctx, cancel] = CallContext();
    vantle::rpc::Status req = Request(), reply;
    Error err = cc_->Invoke(ctx, f_.method, req, &reply, Options());
    // A failed call prints only its status, so stale or partial reply data isn't reported.
    if (!err) Print(zarn::Sprintf("reply %d", reply.message().size()));
    Print(StatusLine(err));
    PrintMD();
    cancel();
  }

  // A unary call that only the channel's end can end (the background context, no deadline, no
  // stats), closed from another thread while the server leaves it unanswered.
  void UnaryClose() {
    calls++;
    std::thread ender([this] {
      // Give the call time to block; the outcome must not depend on it.
      std::this_thread::sleep_for(20ms);
      cc_->Close();
    });
    vantle::rpc::Status req = Request(), reply;
    Error err = cc_->Invoke(zarn::Background(), f_.method, req, &reply, Options());
    // Invoke may return while Close is still running in the other thread, and destroying a thread
    // that hasn't been joined would terminate the program.
    ender.join();
    Print(StatusLine(err));
  }

  // Receives until the end; prints each message and the end.
  void Drain(zarn::ClientStream& s) {
    // The bound stops a server that never ends its stream from holding the probe forever; after
    // 1000 messages it returns without a status line.
    for (int i = 0; i < 1000; ++i) {
      vantle::rpc::Status m;
      Error err = s.RecvMsg(&m);
      if (err) {
        Print(StatusLine(err));
        return;
      }
      Print(zarn::Sprintf("recv %d", m.message().size()));
    }
  }

  void ServerStream() {
    calls++;
    auto [ctx, cancel] = CallContext();
    zarn::StreamDesc desc;
    desc.ServerStreams = true;
    auto [s, err] = cc_->NewStream(ctx, desc, f_.method, Options());
    if (err) {
      Print(StatusLine(err));
    } else {
      // Asking for the trailer (or the context) commits the call to its attempt.
      if (f_.commitEarly) s->Trailer();
      vantle::rpc::Status req = Request();
      // A send error is printed but doesn't end the step, because the call's final status comes
      // from receiving, in Drain.
      if (Error serr = s->SendMsg(req)) Print("send_err " + StatusLine(serr).substr(7));
      s->CloseSend();
      Drain(*s);
    }
    // Printed after draining, when the stream has ended and its trailer can have arrived.
    PrintMD();
    cancel();
  }

  void ClientStream() {
    calls++;
    auto [ctx, cancel] = CallContext();
    zarn::StreamDesc desc;
    desc.ClientStreams = true;
    auto [s, err] = cc_->NewStream(ctx, desc, f_.method, Options());
    if (err) {
      Print(StatusLine(err));
    } else {
      vantle::rpc::Status req = Request();
      for (long i = 0; i < f_.msgs; ++i) {
        // The first failed send stops the loop, yet the receive below still runs to obtain the
        // status of the call.
        if (Error serr = s->SendMsg(req)) {
          Print("send_err " + StatusLine(serr).substr(7));
          break;
        }
      }
      s->CloseSend();
      vantle::rpc::Status reply;
      // The client streams but the server doesn't, so one receive yields both the single reply and
      // the outcome.
      Error rerr = s->RecvMsg(&reply);
      if (!rerr) Print(zarn::Sprintf("reply %d", reply.message().size()));
      Print(StatusLine(rerr));
    }
    PrintMD();
    cancel();
  }

  // Ends a bidirectional stream from another thread while this one is blocked in RecvMsg.
  void Blocked(bool closeChannel) {
    calls++;
    // Earlier calls have already raised the shared count, so only the difference belongs to this
    // one.
    const int before = afterCount.load();
    // Declared as plain variables and filled with tie because a C++17 lambda can't portably
    // capture structured bindings, and the thread below needs cancel.
    zarn::ContextPtr ctx;
    zarn::CancelFunc cancel;
    std::tie(ctx, cancel) = CallContext();
    zarn::StreamDesc desc;
    desc.ServerStreams = true;
    desc.ClientStreams = true;
    auto [s, err] = cc_->NewStream(ctx, desc, f_.method, Options());
    if (err) {
      Print(StatusLine(err));
      cancel();
      return;
    }
    vantle::rpc::Status req = Request();
    s->SendMsg(req);
    // The server answers the request header with its own, so the stream is known to be open.
    s->Header();
    std::thread ender([&, closeChannel] {
      // Give the receiver time to block; the outcome must not depend on it.
      std::this_thread::sleep_for(20ms);
      if (closeChannel) {
        cc_->Close();
      } else {
        cancel();
      }
    });
    vantle::rpc::Status m;
    // Expected to block until the other thread cancels or closes; the status it returns is what
    // the step is about.
    Error rerr = s->RecvMsg(&m);
    ender.join();
    Print(StatusLine(rerr));
    // If before is 2 and the stream ends once, the count settles at 3 and "ended 1" is printed; a
    // doubled end would show as "ended 2".
    if (f_.countAfter) Print(zarn::Sprintf("ended %d", SettledAfterCount(before + 1) - before));
    PrintMD();
    // When the channel was closed instead, the context hasn't been cancelled yet and is released
    // here.
    cancel();
  }

  // Ends a bidirectional stream from another thread while its retry waits out a back-off;
  // prints how long the ending thread was held and how long the call took to end.
  void Backoff(bool closeChannel) {
    calls++;
    zarn::ContextPtr ctx;
    zarn::CancelFunc cancel;
    std::tie(ctx, cancel) = CallContext();
    zarn::StreamDesc desc;
    desc.ServerStreams = true;
    desc.ClientStreams = true;
    auto [s, err] = cc_->NewStream(ctx, desc, f_.method, Options());
    if (err) {
      Print(StatusLine(err));
      cancel();
      return;
    }
    vantle::rpc::Status req = Request();
    s->SendMsg(req);
    // Written by the ending thread and read here only after the join, so the -1 is replaced by
    // then.
    std::atomic<long> heldMs{-1};
    auto start = std::chrono::steady_clock::now();
    std::thread ender([&, closeChannel] {
      // Leaves time for the first attempt to fail and the back-off to begin. This wait is part of
      // took_ms: a Close that returns in 2 ms and ends the call at 305 ms gives held_ms 2 and
      // took_ms 305.
      std::this_thread::sleep_for(300ms);
      auto at = std::chrono::steady_clock::now();
      if (closeChannel) {
        cc_->Close();
      } else {
        cancel();
      }
      heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - at)
                   .count();
    });
    vantle::rpc::Status m;
    Error rerr = s->RecvMsg(&m);
    // Taken before the join so that a slow Close or cancel isn't added to the time of the call
    // itself.
    auto took = std::chrono::steady_clock::now() - start;
    ender.join();
    Print(StatusLine(rerr));
    Print(zarn::Sprintf("held_ms %d", heldMs.load()));
    Print(zarn::Sprintf("took_ms %d",
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    cancel();
  }

  void SendAfterClose() {
    calls++;
    auto [ctx, cancel] = CallContext();
    zarn::StreamDesc desc;
    desc.ClientStreams = true;
    auto [s, err] = cc_->NewStream(ctx, desc, f_.method, Options());
    if (err) {
      Print(StatusLine(err));
    } else {
      s->CloseSend();
      vantle::rpc::Status req = Request();
      // The sending side is already closed, so this send is the one under test. Nothing is
      // received in this step; cancel ends the stream.
      Error serr = s->SendMsg(req);
      Print("send_err " + StatusLine(serr).substr(7));
    }
    cancel();
  }

  void Subchannel(bool closeIt) {
    std::shared_ptr<zarn::balancer::SubConn> sc;
    {
      // The pointer is copied under the lock and used outside it, and the copy keeps the
      // subchannel alive for the rest of the step.
      std::lock_guard<std::mutex> l(scMu);
      sc = recordedSC;
    }
    // The balancer interface doesn't expose the connection, so the concrete wrapper is needed. A
    // subchannel not made yet, or of another type, ends in "no subchannel".
    auto acbw = std::dynamic_pointer_cast<zarn::acBalancerWrapper>(sc);
    std::shared_ptr<zarn::addrConn> ac = acbw ? acbw->getAddrConn() : nullptr;
    if (!ac) {
      Print("no subchannel");
      return;
    }
    // Without a ready transport, null is passed on below and the stream's own error is printed.
    auto [t, ok] = ac->getReadyTransport();
    zarn::StreamDesc desc;
    desc.ServerStreams = true;
    auto [ctx, cancel] = CallContext();
    metadata_ = zarn::metadata::Pairs({"untouched", "yes"});
    // Header metadata is requested here whatever the header flag says, and is printed under its
    // own label, "subheader".
    std::vector<zarn::CallOptionPtr> opts = {zarn::Header(&metadata_)};
    if (f_.countAfter) opts.push_back(std::make_shared<countingOption>());
    // Builds the stream directly on the subchannel, so neither the picker nor the retry logic of
    // the channel takes part.
    auto [s, err] = zarn::newNonRetryClientStream(ctx, desc, f_.method, ok ? t : nullptr, ac, opts);
    if (err) {
      Print(StatusLine(err));
      cancel();
      return;
    }
    vantle::rpc::Status req = Request();
    s->SendMsg(req);
    s->CloseSend();
    if (closeIt) {
      // Waits for the server's header first, so that the stream is open when the subchannel goes
      // away.
      s->Header();
      std::thread ender([&] {
        std::this_thread::sleep_for(20ms);
        // Removes only this subchannel; the channel object stays open, unlike in the close_channel
        // step.
        cc_->removeAddrConn(ac, zarn::errConnDrain());
      });
      vantle::rpc::Status m;
      Print(StatusLine(s->RecvMsg(&m)));
      ender.join();
    } else {
      Drain(*s);
    }
    for (const auto& [k, vs] : metadata_) {
      for (const auto& v : vs) Print(zarn::Sprintf("subheader %s=%s", k, v));
    }
    // Read after the stream has ended, so that its result can be in the subchannel's counters.
    zarn::internal::channelz::ChannelInternalMetric m = ac->ChannelzMetric();
    Print(zarn::Sprintf("subcalls started=%d succeeded=%d failed=%d", m.CallsStarted,
                        m.CallsSucceeded, m.CallsFailed));
    cancel();
  }

  // Held by reference: the Flags object must outlive the Runner, as main ensures by declaring it
  // first.
  const Flags& f_;
  std::shared_ptr<zarn::ClientConn> cc_;
  zarn::metadata::MD header_, trailer_, metadata_;
};

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], v;
    if (Take(a, "addr", &f.addr)) continue;
    if (Take(a, "method", &f.method)) continue;
    if (Take(a, "service_config", &f.serviceConfig)) continue;
    if (Take(a, "mode", &v)) {
      size_t start = 0;
      // For "unary,bidi_cancel", 17 characters long, the first pass cuts at 5 and goes on from 6;
      // the second finds no comma, takes the rest and sets start to 18, which ends the loop. The
      // <= lets a trailing comma produce an empty step.
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        f.steps.push_back(v.substr(start, comma - start));
        start = comma + 1;
      }
      continue;
    }
    if (Take(a, "repeat", &v)) {
      f.repeat = std::stol(v);
      continue;
    }
    if (Take(a, "size", &v)) {
      f.size = std::stol(v);
      continue;
    }
    if (Take(a, "msgs", &v)) {
      f.msgs = std::stol(v);
      continue;
    }
    if (Take(a, "timeout_ms", &v)) {
      f.timeoutMs = std::stol(v);
      continue;
    }
    if (Take(a, "max_send", &v)) {
      f.maxSend = std::stol(v);
      continue;
    }
    if (Take(a, "max_recv", &v)) {
      f.maxRecv = std::stol(v);
      continue;
    }
    if (Take(a, "buffer", &v)) {
      f.buffer = std::stol(v);
      continue;
    }
    // Switches are compared as whole arguments, so a form such as "--header_opt=1" is rejected as
    // unknown.
    if (a == "--header_opt") {
      f.headerOpt = true;
      continue;
    }
    if (a == "--trailer_opt") {
      f.trailerOpt = true;
      continue;
    }
    if (a == "--wait_for_ready") {
      f.waitForReady = true;
      continue;
    }
    if (a == "--count_after") {
      f.countAfter = true;
      continue;
    }
    if (a == "--stats") {
      f.stats = true;
      continue;
    }
    if (a == "--channelz") {
      f.channelz = true;
      continue;
    }
    if (a == "--tokens") {
      f.tokens = true;
      continue;
    }
    if (a == "--trace") {
      f.trace = true;
      continue;
    }
    if (a == "--commit_early") {
      f.commitEarly = true;
      continue;
    }
    if (a == "--no_block") {
      f.noBlock = true;
      continue;
    }
    // Stops before anything is dialled, so a misspelt flag can't pass for a test result.
    std::fprintf(stderr, "unknown flag %s\n", a.c_str());
    return 2;
  }

  // Created before the channel so that it is in place when the channel registers, and declared
  // first so that it is destroyed after the Runner and the channel.
  std::unique_ptr<zarn::internal::channelz::ScopedRegistryForTesting> registry;
  if (f.channelz) registry = std::make_unique<zarn::internal::channelz::ScopedRegistryForTesting>();
  if (f.trace) {
    zarn::EnableTracing.store(true);
    // The hook is installed before dialling and may run on whichever thread creates a trace, hence
    // the lock.
    zarn::trace::SetNewTraceHookForTesting([](const std::shared_ptr<zarn::trace::Trace>& t) {
      std::lock_guard<std::mutex> l(traceMu);
      traces.push_back(t);
    });
  }
  zarn::InitChannel();
  // The policy has to be registered before the dial options below refer to it by name.
  zarn::balancer::Register(std::make_shared<recordingBuilder>());

  auto statsHandler = std::make_shared<countingStats>();
  std::vector<zarn::DialOption> dopts = {zarn::WithInsecure(),
                                         zarn::WithBalancerName("calls_probe_first")};
  // Blocking makes Dial wait for a connection, so the steps start on a ready channel; without it a
  // step can begin while the channel is still connecting.
  if (!f.noBlock) dopts.push_back(zarn::WithBlock());
  if (!f.serviceConfig.empty()) {
    // Captured by value, so the dial option owns its copy of the JSON.
    std::string js = f.serviceConfig;
    dopts.push_back(
        zarn::DialOption([js](zarn::dialOptions* d) { d->defaultServiceConfigRawJSON = js; }));
  }
  if (f.stats) {
    // The channel and main share one handler, which is how the counts can be read after the calls.
    dopts.push_back(zarn::DialOption(
        [statsHandler](zarn::dialOptions* d) { d->copts.StatsHandler = statsHandler; }));
  }
  // The passthrough scheme hands the address to the balancer as written, with no name lookup by a
  // resolver.
  auto [cc, err] = zarn::Dial("passthrough:///" + f.addr, dopts);
  if (err) {
    Print("dial error: " + err.Text());
    return 1;
  }

  Runner r(f, cc);
  // The whole list is repeated, not each step: two steps a,b with a repeat of 2 run as a, b, a, b.
  for (long i = 0; i < f.repeat; ++i) {
    for (const auto& step : f.steps) r.Step(step);
  }

  if (f.countAfter) Print(zarn::Sprintf("after %d", SettledAfterCount(r.calls)));
  if (f.stats) {
    Print(zarn::Sprintf("stats begin=%d end=%d end_failed=%d out=%d in=%d",
                        statsHandler->begin.load(), statsHandler->end.load(),
                        statsHandler->endFailed.load(), statsHandler->out.load(),
                        statsHandler->in.load()));
  }
  if (f.channelz) {
    zarn::internal::channelz::ChannelInternalMetric m = cc->channelzMetric();
    Print(zarn::Sprintf("calls started=%d succeeded=%d failed=%d", m.CallsStarted, m.CallsSucceeded,
                        m.CallsFailed));
  }
  if (f.tokens) {
    // A channel without a retry throttler yields null and prints "tokens none"; otherwise a
    // balance of 9.5 prints "tokens 9.5".
    auto t = cc->getRetryThrottler();
    Print(t ? zarn::Sprintf("tokens %g", t->tokens()) : std::string("tokens none"));
  }
  if (f.trace) {
    // The channel is still open, so the hook could add a trace while the list is walked; the lock
    // prevents that.
    std::lock_guard<std::mutex> l(traceMu);
    for (const auto& t : traces) {
      Print(zarn::Sprintf("trace_family %s %s failed=%v", t->family(), t->title(), t->Failed()));
      for (const auto& line : t->Lines()) Print("trace " + line);
    }
  }
  cc->Close();
  return 0;
}
