// SPDX-License-Identifier: Apache-2.0
// Byte-stream interfaces and the end-of-data errors shared by every reader in the system.
#ifndef ZARN_BASE_IO_H_
#define ZARN_BASE_IO_H_

#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <utility>

#include "zarn/base/error.h"

namespace zarn {

// "EOF": the normal end of input; never an error of the peer by itself.
const Error& ErrEOF();
// "unexpected EOF": input ended inside a unit that had begun.
const Error& ErrUnexpectedEOF();

using IOResult = std::pair<size_t, Error>;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes (at least one unless n == 0). At the end of input returns {0, ErrEOF()}.
  // May return bytes together with an error; the bytes count.
  virtual IOResult Read(void* buf, size_t n) = 0;
  // Like Read, appending the bytes to *out. Readers that hold their data in buffers copy it
  // straight to its place; the default reads into the string's end, at most 64 KiB a call.
  virtual IOResult ReadAppend(std::string* out, size_t n);
  // Readers that hold their data in buffers of their own can lend it: ReadView points *p at up
  // to n of those bytes (at least one unless n == 0), consumes them, and keeps them valid until
  // the next call on the reader. The others say false here and refuse ReadView.
  virtual bool HasViews() const { return false; }
  virtual IOResult ReadView(const char** p, size_t n);
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes, or fails; the count says how many went out before the failure.
  virtual IOResult Write(const void* buf, size_t n) = 0;
  // Gathered write of all the buffers; the default writes them one by one.
  virtual IOResult Writev(const struct iovec* iov, int count);
};

// Reads exactly n bytes. A clean end before the first byte gives ErrEOF; an end after some bytes
// gives ErrUnexpectedEOF.
IOResult ReadFull(Reader& r, void* buf, size_t n);
// ReadFull appending to *out (the bytes read before a failure stay appended).
IOResult ReadFullAppend(Reader& r, std::string* out, size_t n);
// ReadFull copying from the views r lends (r must have them): the bytes skip the copies of the
// readers below a layered one.
IOResult ReadFullViews(Reader& r, void* buf, size_t n);

// strerror's text with a lower-case first letter, as the system's messages spell it ("no such
// file or directory").
std::string ErrnoText(int err);
// Reads a whole file. Failures name the path and the reason, never the contents:
// "open <path>: <reason>" or "read <path>: <reason>".
std::pair<std::string, Error> ReadFile(const std::string& path);

}  // namespace zarn

#endif  // ZARN_BASE_IO_H_
