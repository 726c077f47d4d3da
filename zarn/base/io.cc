// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/io.h"

namespace zarn {

const Error& ErrEOF() {
  static const Error* e = new Error(Error::New("EOF"));
  return *e;
}

const Error& ErrUnexpectedEOF() {
  static const Error* e = new Error(Error::New("unexpected EOF"));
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

IOResult ReadFull(Reader& r, void* buf, size_t n) {
  size_t got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < n) {
    auto [k, err] = r.Read(p + got, n - got);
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

}  // namespace zarn
