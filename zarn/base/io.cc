// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zarn {

const Error& ErrEOF() {
  static const Error* e = new Error(Error::New("EOF").Lasting());
  return *e;
}

const Error& ErrUnexpectedEOF() {
  static const Error* e = new Error(Error::New("unexpected EOF").Lasting());
  return *e;
}

IOResult Writer::Writev(const struct iovec* iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    auto [n, err] = Write(iov[i].iov_base, iov[i].iov_len);
    total += n;
    if (err) return {total, err};
  }
  return {total, Error()};
}

IOResult Reader::ReadAppend(std::string* out, size_t n) {
  // The room is zero-filled before the bytes come, so it is taken a bounded piece at a time: a
  // caller asking for a peer's announced length does not pay for it up front.
  constexpr size_t kPiece = 64 * 1024;
  n = std::min(n, kPiece);
  const size_t old = out->size();
  out->resize(old + n);
  IOResult r = Read(out->data() + old, n);
  out->resize(old + r.first);
  return r;
}

IOResult Reader::ReadView(const char**, size_t) {
  return {0, Error::New("io: this reader lends no buffers")};
}

namespace {

// The loop both full reads share: step(k) reads up to k more bytes.
template <typename Step>
IOResult readFullWith(size_t n, Step step) {
  size_t got = 0;
  while (got < n) {
    auto [k, err] = step(got, n - got);
    got += k;
    if (got == n) break;
    if (err) {
      if (err == ErrEOF() && got > 0) return {got, ErrUnexpectedEOF()};
      return {got, err};
    }
    if (k == 0) return {got, ErrUnexpectedEOF()};  // a reader that makes no progress
  }
  return {got, Error()};
}

}  // namespace

IOResult ReadFullViews(Reader& r, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  return readFullWith(n, [&](size_t got, size_t left) {
    const char* v = nullptr;
    IOResult k = r.ReadView(&v, left);
    if (k.first > 0) std::memcpy(p + got, v, k.first);
    return k;
  });
}

IOResult ReadFullAppend(Reader& r, std::string* out, size_t n) {
  return readFullWith(n, [&](size_t, size_t left) { return r.ReadAppend(out, left); });
}

IOResult ReadFull(Reader& r, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  return readFullWith(n, [&](size_t got, size_t left) { return r.Read(p + got, left); });
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::pair<std::string, Error> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", Error::New("open " + path + ": " + ErrnoText(errno))};
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    close(fd);
    return {"", Error::New("read " + path + ": " + ErrnoText(err))};
  }
  close(fd);
  return {std::move(out), Error()};
}

}  // namespace zarn
