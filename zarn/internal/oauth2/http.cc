// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/oauth2/http.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "zarn/base/event.h"
#include "zarn/base/format.h"
#include "zarn/base/loop.h"
#include "zarn/credentials/tls_config.h"
#include "zarn/internal/oauth2/settings.h"

namespace zarn::internal::oauth2 {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before libcurl sets OpenSSL up: the first set-up decides whether OpenSSL cleans itself up
    // at exit, and the program's loops still run while it exits.
    credentials::InitOpenSSL();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// Lets a context's callback wake the request's poll; the callback may outlive the request, so
// the request clears `multi` before it frees the handle.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
  std::atomic<bool> ended{false};
};

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body.size() + len > sink->limit) {
    sink->too_large = true;
    return 0;  // curl stops with CURLE_WRITE_ERROR
  }
  sink->body.append(data, len);
  return len;
}

std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// A request waits in curl's poll and its name resolution, which would stall every task of a
// loop: on a task, the request runs on one of a few threads of its own while the task waits.
// Fetches are rare (a token lasts until shortly before it expires, and each source makes one
// at a time), so a few threads, started on first use, serve them. The process owns the pool and
// joins its threads at exit (a request in progress then ends within its own bound).
class RequestThreads {
 public:
  static RequestThreads& Get() {
    // The library's set-up first: exit handlers run in reverse order, so the threads are
    // joined while the TLS library they used still runs and frees their per-thread state.
    GlobalInit();
    static RequestThreads r;
    return r;
  }
  ~RequestThreads() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void Run(std::function<void()> job) {
    std::lock_guard<std::mutex> l(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr size_t kMaxThreads = 4;
  void Work() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (stop_) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_; joined by the destructor
  int idle_ = 0;                            // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
};

std::pair<HTTPResponse, Error> DoRequestHere(const ContextPtr& ctx, const HTTPRequest& req);

bool Printable(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::pair<HTTPResponse, Error> DoRequest(const ContextPtr& ctx, const HTTPRequest& req) {
  if (!InTask()) return DoRequestHere(ctx, req);
  struct Call {
    Event done;
    std::pair<HTTPResponse, Error> result;
  };
  auto call = std::make_shared<Call>();
  RequestThreads::Get().Run([call, ctx, req] {
    call->result = DoRequestHere(ctx, req);
    call->done.Fire();
  });
  call->done.Wait();  // suspends the task only; the request itself is bounded
  return std::move(call->result);
}

namespace {

std::pair<HTTPResponse, Error> DoRequestHere(const ContextPtr& ctx, const HTTPRequest& req) {
  GlobalInit();
  if (Error e = ctx->Err()) return {{}, e};
  const Settings settings = CurrentSettings();
  const std::string where = WithoutQuery(req.url);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return {{}, Errorf("oauth2: request to %s: cannot make a request", where)};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& h : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) return {{}, Errorf("oauth2: request to %s: out of memory", where)};
    headers.release();
    headers.reset(next);
  }
  Sink sink;
  sink.limit = settings.max_answer_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Signals would reach whatever thread runs the request; timeouts work without them.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, f);
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    curl_easy_setopt(e, CURLOPT_CAPATH, d);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (req.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (!req.form.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.form.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.form.c_str());
  }
  curl_multi_add_handle(multi.get(), e);

  auto waker = std::make_shared<Waker>();
  {
    std::lock_guard<std::mutex> l(waker->mu);
    waker->multi = multi.get();
  }
  Context::OnDoneHandle handle;
  if (ctx->CanBeDone()) {
    handle = ctx->OnDone([waker] {
      waker->ended.store(true, std::memory_order_release);
      std::lock_guard<std::mutex> l(waker->mu);
      if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
    });
  }

  // Bounded by curl's own total timeout; the poll wakes on socket activity or the context.
  int running = 1;
  CURLMcode mc = CURLM_OK;
  bool ended = false;
  while (running > 0) {
    mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK || running == 0) break;
    if (waker->ended.load(std::memory_order_acquire)) {
      ended = true;
      break;
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) break;
  }
  {
    std::lock_guard<std::mutex> l(waker->mu);
    waker->multi = nullptr;
  }
  handle.Stop();

  CURLcode result = CURLE_OK;
  bool finished = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      result = msg->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(multi.get(), e);

  if (ended || (!finished && ctx->Err())) return {{}, ctx->Err()};
  if (mc != CURLM_OK) {
    return {{}, Errorf("oauth2: request to %s failed: %s", where, curl_multi_strerror(mc))};
  }
  if (sink.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    return {{},
            Errorf("oauth2: request to %s failed: the answer exceeds %d bytes", where,
                   static_cast<long long>(sink.limit))};
  }
  if (!finished || result != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    return {{}, Errorf("oauth2: request to %s failed: %s", where, detail)};
  }
  HTTPResponse resp;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(sink.body);
  return {std::move(resp), Error()};
}

}  // namespace

std::pair<oauth2::Token, Error> TokenFromResponse(const HTTPResponse& r,
                                                  WallClock::time_point now) {
  using nlohmann::json;
  json j = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (r.status < 200 || r.status > 299) {
    std::string text = Sprintf("oauth2: cannot fetch token: status %d", r.status);
    // The RFC 6749 error code only: the description and the rest may echo what was sent.
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
      std::string code = j["error"].get<std::string>();
      if (code.size() <= 64 && Printable(code)) text += Sprintf(", error %q", code);
    }
    return {oauth2::Token{}, Error::New(text)};
  }
  if (j.is_discarded()) {
    // Parse again for the offset only; the parser's own text would quote the answer.
    try {
      json again = json::parse(r.body);
      (void)again;
    } catch (const json::parse_error& e) {
      return {oauth2::Token{},
              Errorf("oauth2: cannot parse the token answer: syntax error at byte %d",
                     static_cast<unsigned long long>(e.byte))};
    } catch (const json::exception&) {
    }
    return {oauth2::Token{}, Error::New("oauth2: cannot parse the token answer")};
  }
  if (!j.is_object())
    return {oauth2::Token{}, Error::New("oauth2: the token answer is not a JSON object")};
  oauth2::Token t;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    if (key == "access_token" || key == "token_type" || key == "refresh_token") {
      if (!v.is_string())
        return {oauth2::Token{}, Errorf("oauth2: the token answer's %q is not a text", key)};
      std::string s = v.get<std::string>();
      if (key != "refresh_token" && !Printable(s)) {
        return {oauth2::Token{},
                Errorf("oauth2: the token answer's %q holds a byte outside 0x20-0x7E", key)};
      }
      (key == "access_token" ? t.access_token
       : key == "token_type" ? t.token_type
                             : t.refresh_token) = std::move(s);
    } else if (key == "expires_in") {
      if (!v.is_number_integer()) {
        return {oauth2::Token{},
                Error::New("oauth2: the token answer's \"expires_in\" is not an integer")};
      }
      // Bounded so that the time arithmetic cannot overflow; a century is "never" enough.
      long long secs =
          v.is_number_unsigned()
              ? static_cast<long long>(std::min<uint64_t>(v.get<uint64_t>(), 100ull * 366 * 86400))
              : v.get<long long>();
      if (secs > 0) {
        secs = std::min(secs, 100ll * 366 * 86400);
        t.expiry = now + std::chrono::seconds(secs);
      }
    } else {
      t.extra[key] = v.dump();
    }
  }
  if (t.access_token.empty()) {
    return {oauth2::Token{}, Error::New("oauth2: the token answer has no \"access_token\"")};
  }
  return {std::move(t), Error()};
}

}  // namespace zarn::internal::oauth2
