// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/transport.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "zarn/codes/codes.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::internal::transport {

using codes::Code;

// Carries received bytes from the transport to the call that reads them, and keeps the header,
// trailer and status state of each stream. A read on a Stream first asks for window through
// requestRead, then goes through transportReader, which reports the bytes consumed, to
// recvBufferReader, which takes entries from recvBuffer and waits when there are none. The first
// error put closes the queue, so earlier data is read before it. That error then sticks in both
// readers, and later reads return it without touching the queue.
const Error& ErrIllegalHeaderWrite() {
  // Allocated once and never freed, so the reference stays usable even while other statics are
  // destroyed at exit.
  static const Error* e = new Error(
      Error::New("transport: the stream is done or WriteHeader was already called").Lasting());
  return *e;
}

const Error& ErrHeaderListSizeLimitViolation() {
  static const Error* e = new Error(
      Error::New("transport: trying to send header list size larger than the limit set by peer")
          .Lasting());
  return *e;
}

const Error& errStreamDrain() {
  static const Error* e =
      new Error(status::NewError(Code::Unavailable, "the connection is draining").Lasting());
  return *e;
}

const status::Status& statusGoAway() {
  static const status::Status* s = new status::Status(status::New(
      Code::Unavailable, "the stream is rejected because server is draining the connection"));
  return *s;
}

Error ContextErr(const Error& err) {
  if (err == ErrDeadlineExceeded()) return status::NewError(Code::DeadlineExceeded, err.Text());
  if (err == ErrCanceled()) return status::NewError(Code::Canceled, err.Text());
  return status::Errorf(Code::Internal, "Unexpected error from context packet: %v", err);
}

bool logOn() { return zarnlog::V(2); }
void logInfo(const std::string& line) { zarnlog::Info(line); }
void logWarning(const std::string& line) { zarnlog::Warning(line); }
void logError(const std::string& line) { zarnlog::Error(line); }

// Wall-clock time, which can step backwards when the clock is adjusted: fit for timestamps, not
// for measuring intervals.
int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- bufferPool ----

std::string bufferPool::get() {
  std::lock_guard<std::mutex> l(mu_);
  if (free_.empty()) return std::string();
  std::string b = std::move(free_.back());
  free_.pop_back();
  b.clear();
  return b;
}

void bufferPool::put(std::string b) {
  // Tests capacity rather than size, and before locking, so small strings are dropped without
  // touching the mutex. When the pool is full, `b` is simply freed on return.
  if (b.capacity() < kMinPooled) return;
  std::lock_guard<std::mutex> l(mu_);
  if (free_.size() < kMaxPooled) free_.push_back(std::move(b));
}

recvMsg bufferPool::entry(std::string_view data, std::shared_ptr<const void> held) {
  if (held) return recvMsg(std::move(held), data);
  // A 4095-byte payload gets its own string; one of 4096 bytes goes through the pool. Held data
  // skips both paths whatever its size.
  if (data.size() < kMinPooled) return recvMsg(std::string(data), Error());
  std::string buf = get();
  buf.assign(data);
  return recvMsg(std::move(buf), Error());
}

// ---- recvBuffer ----

void recvBuffer::put(recvMsg m) {
  std::lock_guard<std::mutex> l(mu_);
  if (err_) return;
  // Must be copied out before `m` is moved into the queue below.
  err_ = m.err;
  // A free ring slot is not enough. With A and B in the ring and C in `more_`, taking A frees a
  // slot, but putting D there would deliver it before C.
  if (moreHead_ == more_.size() && ringLen_ < kInline) {
    ring_[(ringHead_ + ringLen_) % kInline] = std::move(m);
    ++ringLen_;
  } else {
    more_.push_back(std::move(m));
  }
  waiters_.WakeAll();
}

// The caller holds mu_. The ring is emptied first because its entries are the older ones.
bool recvBuffer::takeLocked(recvMsg* out) {
  if (ringLen_ > 0) {
    *out = std::move(ring_[ringHead_]);
    ring_[ringHead_].reset();
    ringHead_ = (ringHead_ + 1) % kInline;
    --ringLen_;
    return true;
  }
  if (moreHead_ == more_.size()) return false;
  *out = std::move(more_[moreHead_++]);
  if (moreHead_ == more_.size()) {
    more_.clear();
    moreHead_ = 0;
  } else if (moreHead_ >= 64 && 2 * moreHead_ >= more_.size()) {
    // A consumer that never quite catches up must not leave the taken entries' room behind.
    more_.erase(more_.begin(), more_.begin() + static_cast<std::ptrdiff_t>(moreHead_));
    // With 128 entries this first happens when 64 are taken, leaving 64. No more entries are
    // shifted than were taken, so the cost per entry stays constant on average.
    moreHead_ = 0;
  }
  return true;
}

bool recvBuffer::tryGet(recvMsg* out, recvMsg* ahead, bool* hasAhead) {
  std::lock_guard<std::mutex> l(mu_);
  if (!takeLocked(out)) return false;
  // Nothing can follow an error, so no successor is sought then. A caller that passes `ahead` must
  // pass `hasAhead` too; it is left unchanged when there is no successor.
  if (ahead != nullptr && !out->err && takeLocked(ahead)) *hasAhead = true;
  return true;
}

bool recvBuffer::TryTake() {
  std::lock_guard<std::mutex> l(mu_);
  return !emptyLocked();
}

void recvBuffer::AddWaiter(Waiter* w) {
  std::lock_guard<std::mutex> l(mu_);
  waiters_.Add(w);
}

void recvBuffer::RemoveWaiter(Waiter* w) {
  std::lock_guard<std::mutex> l(mu_);
  waiters_.Remove(w);
}

// ---- recvBufferReader ----

IOResult recvBufferReader::Read(void* p, size_t n) { return readInto(sink{p, nullptr}, n); }

IOResult recvBufferReader::ReadAppend(std::string* out, size_t n) {
  return readInto(sink{nullptr, out}, n);
}

Error recvBufferReader::fill() {
  if (err_) return err_;
  if (lastOff_ < last_.size()) return Error();
  // This is where a view lent by ReadView ends: the buffer under it may go back for reuse before
  // the next entry is awaited.
  dropUsedLast();
  err_ = next(&last_);
  return err_;
}

// Serves at most one entry per call: with 3 bytes left and n = 10 it returns 3. Filling the whole
// request is left to ReadFull and ReadFullAppend in Stream.
IOResult recvBufferReader::readInto(const sink& dst, size_t n) {
  if (Error e = fill()) return {0, e};
  size_t k = std::min(n, last_.size() - lastOff_);
  dst.put(last_.data() + lastOff_, k);
  lastOff_ += k;
  // The bytes have been copied out, so the buffer can be released at once, unlike in ReadView.
  if (lastOff_ == last_.size()) dropUsedLast();
  return {k, Error()};
}

IOResult recvBufferReader::ReadView(const char** p, size_t n) {
  if (err_) return {0, err_};
  // Returns before fill(), so an empty request neither waits nor invalidates the view lent before.
  if (n == 0) return {0, Error()};
  if (Error e = fill()) return {0, e};
  // The entry stays as last_ even when used up, so the view lasts until the next read.
  size_t k = std::min(n, last_.size() - lastOff_);
  *p = last_.data() + lastOff_;
  lastOff_ += k;
  return {k, Error()};
}

void recvBufferReader::dropUsedLast() {
  // Held entries own no string to give back; the reset below just drops their reference to the
  // read block.
  if (!last_.held && !last_.buffer.empty() && freeBuffer_) {
    freeBuffer_(std::move(last_.buffer));
  }
  last_.reset();
  lastOff_ = 0;
}

Error recvBufferReader::next(recvMsg* m) {
  // A set closeStream_ is what selects the client path.
  Error e = closeStream_ ? nextClient(m) : nextServer(m);
  if (!e && m->err) e = m->err;
  if (e) m->reset();
  return e;
}

bool recvBufferReader::take(recvMsg* m) {
  // The entry taken ahead left the queue earlier, so it must be delivered before anything still
  // there.
  if (hasAhead_) {
    *m = std::move(ahead_);
    ahead_.reset();
    hasAhead_ = false;
    return true;
  }
  return recv_->tryGet(m, &ahead_, &hasAhead_);
}

Error recvBufferReader::nextServer(recvMsg* m) {
  for (;;) {
    if (take(m)) return Error();
    int which = WaitAny({recv_, &ctx_->Done()});
    if (which == 1) return ContextErr(ctx_->Err());
  }
}

Error recvBufferReader::nextClient(recvMsg* m) {
  for (;;) {
    if (take(m)) return Error();
    int which = WaitAny({recv_, &ctx_->Done()});
    if (which == 1) break;
  }
  // The context ended: the transport finishes the stream and queues that error behind what is
  // already there, so data received so far is still delivered first.
  closeStream_(ContextErr(ctx_->Err()));
  // Waits on the queue alone: the context's Done has already fired and would turn this loop into a
  // spin. It ends only because closeStream_ leads to an error entry being put.
  for (;;) {
    if (take(m)) return Error();
    WaitAny({recv_});
  }
}

// ---- transportReader ----

IOResult transportReader::ReadAppend(std::string* out, size_t n) {
  return counted(reader_.ReadAppend(out, n));
}

IOResult transportReader::Read(void* p, size_t n) { return counted(reader_.Read(p, n)); }

IOResult transportReader::ReadView(const char** p, size_t n) {
  return counted(reader_.ReadView(p, n));
}

IOResult transportReader::counted(IOResult r) {
  // A failed read gives back no window, and er_ lets Stream refuse later reads before asking for
  // more.
  if (r.second) {
    er_ = r.second;
    return r;
  }
  if (windowHandler_) windowHandler_(r.first);
  return r;
}

// ---- Stream ----

bool Stream::closeHeaderChan() {
  uint32_t expected = 0;
  // The exchange lets one caller through even when several race. Without a headerChan the first
  // caller still gets true.
  if (!headerChanClosed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    return false;
  }
  if (headerChan) headerChan->Fire();
  return true;
}

Error Stream::waitOnHeader() {
  if (!headerChan) return Error();
  int which = WaitAny({&*headerChan, &ctx->Done()});
  if (which == 0) return Error();
  // Success is preferred over the context's error when both are there.
  if (headerChan->HasFired()) return Error();
  return ContextErr(ctx->Err());
}

std::string Stream::RecvCompress() {
  if (waitOnHeader()) return "";
  return recvCompress;
}

std::pair<metadata::MD, Error> Stream::Header() {
  if (!headerChan) {
    std::lock_guard<std::mutex> l(hdrMu);
    if (!header.empty()) return {header.Copy(), Error()};
  }
  Error err = waitOnHeader();
  // Checks the signal again instead of relying on `err`: the header may arrive just after the
  // context ended the wait, and is then returned without an error. Without a headerChan the wait
  // returns at once and the stored header is copied.
  if (!headerChan || headerChan->HasFired()) {
    std::lock_guard<std::mutex> l(hdrMu);
    if (headerChan) return {recvHeader ? recvHeader->Copy() : metadata::MD(), Error()};
    return {header.Copy(), Error()};
  }
  return {metadata::MD(), err};
}

std::pair<bool, Error> Stream::TrailersOnly() {
  Error err = waitOnHeader();
  if (err) return {false, err};
  return {noHeaders, Error()};
}

metadata::MD Stream::Trailer() {
  std::lock_guard<std::mutex> l(hdrMu);
  return trailer.Copy();
}

status::Status Stream::Status() {
  std::lock_guard<std::mutex> l(hdrMu);
  return status_;
}

Error Stream::SetHeader(const metadata::MD& md) {
  // An empty `md` succeeds even after the header was sent or the stream is done, because this
  // comes before the state check.
  if (md.empty()) return Error();
  if (headerSent.load(std::memory_order_acquire) == 1 || getState() == streamState::streamDone) {
    return ErrIllegalHeaderWrite();
  }
  std::lock_guard<std::mutex> l(hdrMu);
  header = metadata::Join({&header, &md});
  return Error();
}

Error Stream::SendHeader(const metadata::MD& md) { return st->WriteHeader(shared_from_this(), md); }

Error Stream::SetTrailer(const metadata::MD& md) {
  if (md.empty()) return Error();
  // headerSent is not consulted here, so trailers can still be added after the header has gone
  // out.
  if (getState() == streamState::streamDone) return ErrIllegalHeaderWrite();
  std::lock_guard<std::mutex> l(hdrMu);
  trailer = metadata::Join({&trailer, &md});
  return Error();
}

IOResult Stream::Read(void* p, size_t n) {
  // Drops what was left of a lent read, so the next ReadView asks for its window afresh.
  viewLeft = 0;
  if (trReader->er()) return {0, trReader->er()};
  if (requestRead) requestRead(n);
  return ReadFull(*trReader, p, n);
}

IOResult Stream::ReadView(const char** p, size_t n) {
  if (trReader->er()) return {0, trReader->er()};
  // A read lent in pieces asks for its window once, as one Read of all of it would: the calls
  // for the rest of it must not ask again.
  if (n > viewLeft) {
    // With n = 100, window is asked for once and viewLeft becomes 100. If 40 bytes come back it
    // drops to 60, and a following call for 60 does not ask again, while one for 61 would.
    if (requestRead) requestRead(n);
    viewLeft = n;
  }
  IOResult r = trReader->ReadView(p, n);
  viewLeft -= std::min(viewLeft, r.first);
  return r;
}

IOResult Stream::ReadAppend(std::string* out, size_t n) {
  viewLeft = 0;
  if (trReader->er()) return {0, trReader->er()};
  if (requestRead) requestRead(n);
  return ReadFullAppend(*trReader, out, n);
}

std::string Stream::GoString() const {
  return Sprintf("<stream: %p, %v>", static_cast<const void*>(this), method);
}

void sortByID(std::vector<StreamPtr>& streams) {
  std::sort(streams.begin(), streams.end(),
            [](const StreamPtr& a, const StreamPtr& b) { return a->id < b->id; });
}

// The copied pointers keep the streams alive, so the caller may erase table entries while walking
// the result.
std::vector<StreamPtr> inIDOrder(const streamTable& table) {
  std::vector<StreamPtr> v;
  v.reserve(table.size());
  for (const auto& [id, s] : table) v.push_back(s);
  sortByID(v);
  return v;
}

}  // namespace zarn::internal::transport
