// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/internal/syscallconn.h"

#include <utility>

namespace zarn::credentials::internal {
namespace {

// Pairs a secured connection with the raw one beneath it: I/O, close, addresses and deadlines go
// to the secured connection, and only the socket descriptor comes from the raw one.
// WrapSyscallConn builds the pair when the raw connection reports a descriptor. The pair shares
// ownership of both, so the descriptor's owner lives at least as long as the wrapper.
class syscallConn final : public Conn {
 public:
  syscallConn(ConnPtr conn, ConnPtr sys) : conn_(std::move(conn)), sys_(std::move(sys)) {}

  IOResult Read(void* buf, size_t n) override { return conn_->Read(buf, n); }
  IOResult Write(const void* buf, size_t n) override { return conn_->Write(buf, n); }
  IOResult Writev(const struct iovec* iov, int count) override { return conn_->Writev(iov, count); }
  Error Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(std::optional<TimePoint> t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(std::optional<TimePoint> t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(std::optional<TimePoint> t) override { return conn_->SetWriteDeadline(t); }
  int SyscallFd() const override { return sys_->SyscallFd(); }

 private:
  const ConnPtr conn_;  // the secured connection
  const ConnPtr sys_;   // the raw connection, for its socket only
};

}  // namespace

ConnPtr WrapSyscallConn(ConnPtr raw, ConnPtr secured) {
  // A null raw or a negative descriptor leaves nothing to expose, so the caller gets the same
  // secured pointer back.
  if (!raw || raw->SyscallFd() < 0) return secured;
  return std::make_shared<syscallConn>(std::move(secured), std::move(raw));
}

}  // namespace zarn::credentials::internal
