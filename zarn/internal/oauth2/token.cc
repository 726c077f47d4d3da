// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/oauth2/token.h"

#include <atomic>
#include <mutex>

#include "zarn/base/wait.h"

namespace zarn::internal::oauth2 {
namespace {

bool EqualFold(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// One fetch that callers may wait for. Written under ReuseSource::State::mu.
struct Flight {
  bool done = false;
  oauth2::Token token;
  Error err;
  // The fetch failed because the context of the caller that ran it ended: a waiter with a live
  // context fetches again instead of taking this error.
  bool ended_by_fetcher = false;
};

class ReuseSource final : public TokenSource {
 public:
  ReuseSource(std::optional<oauth2::Token> initial, std::shared_ptr<TokenSource> src)
      : src_(std::move(src)), state_(std::make_shared<State>()) {
    state_->token = std::move(initial);
  }

  std::pair<oauth2::Token, Error> TokenContext(const ContextPtr& ctx) override {
    // Shared with the context's callback, which may run after this call returned.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Context::OnDoneHandle handle;
    if (ctx->CanBeDone()) {
      handle = ctx->OnDone([state = state_, ended] {
        ended->store(true, std::memory_order_release);
        std::lock_guard<std::mutex> l(state->mu);
        state->cv.NotifyAll();
      });
    }
    auto result = Get(ctx, *ended);
    handle.Stop();
    return result;
  }

 private:
  struct State {
    std::mutex mu;
    // Signalled when a flight ends or a waiter's context ends; a waiting task suspends, never
    // its thread, since the fetch it waits for may be a task of the same loop.
    CondVar cv;
    std::optional<oauth2::Token> token;  // guarded by mu: the last good token
    std::shared_ptr<Flight> flight;      // guarded by mu: the fetch in progress, if any
  };

  std::pair<oauth2::Token, Error> Get(const ContextPtr& ctx, const std::atomic<bool>& ended) {
    State& s = *state_;
    std::unique_lock<std::mutex> l(s.mu);
    for (;;) {
      if (s.token && s.token->Valid()) return {*s.token, Error()};
      if (ended.load(std::memory_order_acquire)) {
        l.unlock();
        return {oauth2::Token{}, ctx->Err()};
      }
      if (!s.flight) {
        auto flight = std::make_shared<Flight>();
        s.flight = flight;
        l.unlock();
        auto [token, err] = src_->TokenContext(ctx);
        bool by_ctx = err && ended.load(std::memory_order_acquire);
        l.lock();
        flight->done = true;
        flight->token = token;
        flight->err = err;
        flight->ended_by_fetcher = by_ctx;
        s.flight.reset();
        if (err) {
          s.token.reset();
        } else {
          s.token = token;
        }
        s.cv.NotifyAll();
        return {std::move(token), err};
      }
      std::shared_ptr<Flight> flight = s.flight;
      s.cv.Wait(l, [&] { return flight->done || ended.load(std::memory_order_acquire); });
      if (!flight->done) continue;  // our context ended: reported at the top
      if (!flight->err) return {flight->token, Error()};
      if (!flight->ended_by_fetcher) return {oauth2::Token{}, flight->err};
    }
  }

  const std::shared_ptr<TokenSource> src_;
  const std::shared_ptr<State> state_;
};

class StaticSource final : public TokenSource {
 public:
  explicit StaticSource(oauth2::Token t) : t_(std::move(t)) {}
  std::pair<oauth2::Token, Error> TokenContext(const ContextPtr&) override { return {t_, Error()}; }

 private:
  const oauth2::Token t_;
};

}  // namespace

std::string Token::Type() const {
  if (token_type.empty() || EqualFold(token_type, "bearer")) return "Bearer";
  if (EqualFold(token_type, "mac")) return "MAC";
  if (EqualFold(token_type, "basic")) return "Basic";
  return token_type;
}

bool Token::ValidAt(WallClock::time_point now) const {
  if (access_token.empty()) return false;
  if (expiry == WallClock::time_point{}) return true;
  return now <= expiry - kExpiryDelta;
}

std::shared_ptr<TokenSource> ReuseTokenSource(std::optional<oauth2::Token> initial,
                                              std::shared_ptr<TokenSource> src) {
  return std::make_shared<ReuseSource>(std::move(initial), std::move(src));
}

std::shared_ptr<TokenSource> StaticTokenSource(oauth2::Token t) {
  return std::make_shared<StaticSource>(std::move(t));
}

}  // namespace zarn::internal::oauth2
