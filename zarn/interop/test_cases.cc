// SPDX-License-Identifier: Apache-2.0
#include "zarn/interop/test_cases.h"

#include <chrono>
#include <string>

#include "zarn/base/context.h"
#include "zarn/base/io.h"
#include "zarn/call_options.h"
#include "zarn/codes/codes.h"
#include "zarn/credentials/tls_config.h"
#include "zarn/internal/oauth2/jwt.h"
#include "zarn/interop/constants.h"
#include "zarn/status/status.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::interop {

namespace zt = zarn_testing;
using codes::Code;
using zarnlog::Fatal;
using zarnlog::Fatalf;

namespace {

// A message as "%v" prints it: the compact text form.
std::string text(const google::protobuf::Message& m) { return m.ShortDebugString(); }

// Cancels a context on every way out of a scope.
class cancelOnExit {
 public:
  // The destructor calls f without testing it, so pass the function WithTimeout returned. Declare
  // the guard right after the context: it then covers every later return. A Fatalf ends the
  // process instead, so nothing needs releasing there.
  explicit cancelOnExit(CancelFunc f) : f_(std::move(f)) {}
  // Not copyable: a copy would call the same function when its own scope ends, cancelling a
  // context the other holder may still be using.
  cancelOnExit(const cancelOnExit&) = delete;
  cancelOnExit& operator=(const cancelOnExit&) = delete;
  ~cancelOnExit() { f_(); }

 private:
  CancelFunc f_;
};

// Asks for exactly one reply, which is why callers can pair each Send with a single Recv. For
// example, outputRequest(31415, 27182) carries 27182 zero bytes and asks for one body of 31415.
zt::StreamingOutputCallRequest outputRequest(int32_t respSize, int reqSize) {
  zt::StreamingOutputCallRequest req;
  req.add_response_parameters()->set_size(respSize);
  *req.mutable_payload() = ClientNewPayload(zt::COMPRESSABLE, reqSize);
  return req;
}

// A reply's payload type and body length; an absent payload reads as COMPRESSABLE and empty.
int payloadType(const zt::Payload& p) { return static_cast<int>(p.type()); }
// The size is made signed and wide so that it compares directly with the int32_t sizes the cases
// expect, with no signed/unsigned conversion.
int64_t payloadLen(const zt::Payload& p) { return static_cast<int64_t>(p.body().size()); }

}  // namespace

zt::Payload ClientNewPayload(zt::PayloadType t, int size) {
  // This must come before the cast to size_t below, where -1 would turn into an enormous length.
  // Zero is accepted and gives an empty body.
  if (size < 0) Fatalf("Requested a response with invalid length %d", size);
  // Tested ahead of the general check, which would also refuse this type but only report its
  // number.
  if (t == zt::UNCOMPRESSABLE) Fatalf("PayloadType UNCOMPRESSABLE is not supported");
  if (t != zt::COMPRESSABLE) Fatalf("Unsupported payload type: %d", static_cast<int>(t));
  zt::Payload p;
  p.set_type(t);
  p.mutable_body()->assign(static_cast<size_t>(size), '\0');
  return p;
}

void DoEmptyUnaryCall(zt::TestServiceClient* tc, const CallOptions& opts) {
  auto [reply, err] = tc->EmptyCall(Background(), zt::Empty(), opts);
  // An Error tests true when it holds a failure. Each case looks at it before touching the reply,
  // so the reply is only read after a successful call.
  if (err) Fatal("/TestService/EmptyCall RPC failed: ", err);
  zt::Empty want;
  // Empty has no fields, so any encoded byte is an unknown field: not equal to an empty Empty.
  if (reply->ByteSizeLong() != 0) {
    // An unknown field prints by its number: a reply carrying varint 1 in field 5 shows as "5: 1"
    // against an empty want.
    Fatalf("/TestService/EmptyCall receives %v, want %v", text(*reply), text(want));
  }
}

void DoLargeUnaryCall(zt::TestServiceClient* tc, const CallOptions& opts) {
  zt::SimpleRequest req;
  req.set_response_size(largeRespSize);
  *req.mutable_payload() = ClientNewPayload(zt::COMPRESSABLE, largeReqSize);
  auto [reply, err] = tc->UnaryCall(Background(), req, opts);
  if (err) Fatal("/TestService/UnaryCall RPC failed: ", err);
  int t = payloadType(reply->payload());
  int64_t n = payloadLen(reply->payload());
  // Both halves matter. A reply without a payload still reads as COMPRESSABLE, so only the length
  // gives it away: 0 instead of 314159.
  if (t != zt::COMPRESSABLE || n != largeRespSize) {
    Fatalf("Got the reply with type %d len %d; want %d, %d", t, n, 0, largeRespSize);
  }
}

void DoClientStreaming(zt::TestServiceClient* tc, const CallOptions& opts) {
  auto [stream, err] = tc->StreamingInputCall(Background(), opts);
  if (err) Fatalf("%v.StreamingInputCall(_) = _, %v", tc, err);
  // Running total of the body bytes sent, which the server must report back. The configured sizes
  // add up to 74922, so an answer of 74921 fails the case.
  int32_t sum = 0;
  for (int32_t size : reqSizes) {
    zt::StreamingInputCallRequest req;
    *req.mutable_payload() = ClientNewPayload(zt::COMPRESSABLE, size);
    if (Error serr = stream->Send(req)) {
      Fatalf("%v has error %v while sending %v", stream.get(), serr, text(req));
    }
    sum += size;
  }
  // Half-closes the stream and waits for the single reply. It has to follow the last Send, since
  // the server can only give a final total once the input has ended.
  auto [reply, rerr] = stream->CloseAndRecv();
  if (rerr) Fatalf("%v.CloseAndRecv() got error %v, want %v", stream.get(), rerr, nullptr);
  if (reply->aggregated_payload_size() != sum) {
    Fatalf("%v.CloseAndRecv().GetAggregatePayloadSize() = %v; want %v", stream.get(),
           reply->aggregated_payload_size(), sum);
  }
}

void DoServerStreaming(zt::TestServiceClient* tc, const CallOptions& opts) {
  zt::StreamingOutputCallRequest req;
  // One request lists all the sizes, and the server must answer with one reply per size in the
  // same order: reply n is held against respSizes[n].
  for (int32_t size : respSizes) req.add_response_parameters()->set_size(size);
  auto [stream, err] = tc->StreamingOutputCall(Background(), req, opts);
  if (err) Fatalf("%v.StreamingOutputCall(_) = _, %v", tc, err);
  int n = 0;
  Error rerr;
  // The loop leaves only through an error from Recv, and a normal end of stream counts as one
  // (ErrEOF). The two cases are told apart after the loop.
  for (;;) {
    auto reply = stream->Recv();
    if (reply.second) {
      rerr = reply.second;
      break;
    }
    // Guards the respSizes[n] lookup below. With four sizes, a fifth reply arrives when n is 4 and
    // is reported as "Got 5 reply, want 4" rather than indexed past the end.
    if (n >= static_cast<int>(respSizes.size())) {
      Fatalf("Got %d reply, want %d", n + 1, respSizes.size());
    }
    int t = payloadType(reply.first->payload());
    if (t != zt::COMPRESSABLE) Fatalf("Got the reply of type %d, want %d", t, 0);
    int64_t len = payloadLen(reply.first->payload());
    if (len != respSizes[n]) Fatalf("Got reply body of length %d, want %d", len, respSizes[n]);
    ++n;
  }
  // Checked before the count, so a stream that breaks off early is reported with its real status
  // and not as a missing reply.
  if (rerr != ErrEOF()) Fatalf("Failed to finish the server streaming rpc: %v", rerr);
  // Surplus replies were already caught in the loop, so only too few can fail here: three replies
  // and a clean end give "Got 3 reply, want 4".
  if (n != static_cast<int>(respSizes.size())) {
    Fatalf("Got %d reply, want %d", n, respSizes.size());
  }
}

void DoPingPong(zt::TestServiceClient* tc, const CallOptions& opts) {
  auto [stream, err] = tc->FullDuplexCall(Background(), opts);
  if (err) Fatalf("%v.FullDuplexCall(_) = _, %v", tc, err);
  // Strict lock step: each request's reply is read and checked before the next request goes out,
  // so a mismatch belongs to the current index. The index runs over respSizes but also reads
  // reqSizes, so reqSizes must be at least as long.
  for (size_t i = 0; i < respSizes.size(); ++i) {
    zt::StreamingOutputCallRequest req = outputRequest(respSizes[i], reqSizes[i]);
    if (Error serr = stream->Send(req)) {
      Fatalf("%v has error %v while sending %v", stream.get(), serr, text(req));
    }
    auto reply = stream->Recv();
    if (reply.second) Fatalf("%v.Recv() = %v", stream.get(), reply.second);
    int t = payloadType(reply.first->payload());
    if (t != zt::COMPRESSABLE) Fatalf("Got the reply of type %d, want %d", t, 0);
    int64_t len = payloadLen(reply.first->payload());
    if (len != respSizes[i]) Fatalf("Got reply body of length %d, want %d", len, respSizes[i]);
  }
  if (Error cerr = stream->CloseSend()) {
    Fatalf("%v.CloseSend() got %v, want %v", stream.get(), cerr, nullptr);
  }
  // After the half-close the server must end the call with an OK status, seen as ErrEOF. A surplus
  // reply leaves the error clear and fails too, printing <nil>.
  auto last = stream->Recv();
  if (last.second != ErrEOF()) {
    Fatalf("%v failed to complele the ping pong test: %v", stream.get(), last.second);
  }
}

void DoEmptyStream(zt::TestServiceClient* tc, const CallOptions& opts) {
  auto [stream, err] = tc->FullDuplexCall(Background(), opts);
  if (err) Fatalf("%v.FullDuplexCall(_) = _, %v", tc, err);
  // Half-closes without having sent anything: the server must cope with an empty input and end the
  // call cleanly, without a reply.
  if (Error cerr = stream->CloseSend()) {
    Fatalf("%v.CloseSend() got %v, want %v", stream.get(), cerr, nullptr);
  }
  auto last = stream->Recv();
  if (last.second != ErrEOF()) {
    Fatalf("%v failed to complete the empty stream test: %v", stream.get(), last.second);
  }
}

void DoTimeoutOnSleepingServer(zt::TestServiceClient* tc, const CallOptions& opts) {
  // A deadline this short is meant to expire. The request below asks for no replies and the
  // sending side is never closed, so neither gives the server a reason to finish the call first.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(1));
  cancelOnExit release(cancel);
  auto [stream, err] = tc->FullDuplexCall(ctx, opts);
  if (err) {
    // The deadline may pass before the stream even exists. That is already the expected outcome,
    // so the case passes here; any other code is a real failure.
    if (status::Code(err) == Code::DeadlineExceeded) return;
    Fatalf("%v.FullDuplexCall(_) = _, %v", tc, err);
  }
  zt::StreamingOutputCallRequest req;
  *req.mutable_payload() = ClientNewPayload(zt::COMPRESSABLE, 27182);
  // The call may already have ended, which Send reports as the end of input.
  if (Error serr = stream->Send(req); serr && serr != ErrEOF()) {
    Fatalf("%v.Send(_) = %v", stream.get(), serr);
  }
  // Recv delivers the call's final status, also when Send has just reported ErrEOF, so the
  // deciding check is made here. A message or a clean end fails as well, because neither carries
  // DeadlineExceeded.
  auto reply = stream->Recv();
  if (status::Code(reply.second) != Code::DeadlineExceeded) {
    Fatalf("%v.Recv() = _, %v, want error code %d", stream.get(), reply.second,
           static_cast<int>(Code::DeadlineExceeded));
  }
}

namespace {

// The request of every credential case.
zt::SimpleRequest credentialRequest(bool fillOauthScope) {
  // The user name is always requested, since every credential case checks it. The scope is
  // optional because DoJWTTokenCreds has none to compare.
  zt::SimpleRequest req;
  req.set_response_size(largeRespSize);
  *req.mutable_payload() = ClientNewPayload(zt::COMPRESSABLE, largeReqSize);
  req.set_fill_username(true);
  req.set_fill_oauth_scope(fillOauthScope);
  return req;
}

std::unique_ptr<zt::SimpleResponse> credentialCall(zt::TestServiceClient* tc, const ContextPtr& ctx,
                                                   const zt::SimpleRequest& req) {
  auto [reply, err] = tc->UnaryCall(ctx, req, {});
  if (err) Fatal("/TestService/UnaryCall RPC failed: ", err);
  // The move is required: reply is a structured binding, which a return statement does not move
  // from by itself, and a unique_ptr cannot be copied.
  return std::move(reply);
}

void checkScope(const zt::SimpleResponse& reply, const std::string& oauthScope) {
  // The reply's scope is looked up inside the expected one, not the reverse. An expected
  // "x/auth/y" accepts a reply of "auth/y", while an expected "auth/y" refuses "x/auth/y".
  if (oauthScope.find(reply.oauth_scope()) == std::string::npos) {
    Fatalf("Got OAuth scope %q which is NOT a substring of %q.", reply.oauth_scope(), oauthScope);
  }
}

// Names the file's path, never its contents: they hold a private key.
void checkUserInKeyFile(const zt::SimpleResponse& reply, const std::string& jsonKey,
                        const std::string& keyFile) {
  // The user name is searched for in the raw text of the key file; the JSON is not parsed for
  // this.
  if (jsonKey.find(reply.username()) == std::string::npos) {
    Fatalf("Got user name %q which is NOT a substring of %q.", reply.username(), keyFile);
  }
}

void checkDefaultAccount(const zt::SimpleResponse& reply, const std::string& account) {
  // An exact match, unlike the substring search used with key files: here the caller supplies the
  // account name itself.
  if (reply.username() != account) {
    Fatalf("Got user name %q; wanted %q. ", reply.username(), account);
  }
}

}  // namespace

std::string getServiceAccountJSONKey(const std::string& keyFile) {
  auto [data, err] = ReadFile(keyFile);
  if (err) Fatalf("Failed to read the service account key file: %v", err);
  // Moved explicitly because a structured binding would otherwise be copied on return.
  return std::move(data);
}

internal::oauth2::Token GetToken(const std::string& serviceAccountKeyFile,
                                 const std::string& scope) {
  // The steps depend on each other: file contents, then a config limited to the one scope, then a
  // token from that config. A failure at any step ends the process, so the caller always receives
  // a fetched token.
  std::string jsonKey = getServiceAccountJSONKey(serviceAccountKeyFile);
  // The OAuth layer's errors name a field or a byte offset, never what the key holds, so they
  // may be printed.
  auto [config, err] = internal::oauth2::JWTConfigFromJSON(jsonKey, {scope});
  if (err) Fatalf("Failed to get the config: %v", err);
  auto [token, terr] = config->TokenSource()->Token();
  if (terr) Fatalf("Failed to get the token: %v", terr);
  return std::move(token);
}

void DoNimbrelCreds(zt::TestServiceClient* tc, const std::string& serviceAccount,
                    const std::string& oauthScope) {
  auto reply = credentialCall(tc, Background(), credentialRequest(true));
  // The account must match exactly, whereas the scope below only has to be contained in the
  // expected string.
  if (reply->username() != serviceAccount) {
    Fatalf("Got user name %q, want %q.", reply->username(), serviceAccount);
  }
  checkScope(*reply, oauthScope);
}

void DoServiceAccountCreds(zt::TestServiceClient* tc, const std::string& serviceAccountKeyFile,
                           const std::string& oauthScope) {
  auto reply = credentialCall(tc, Background(), credentialRequest(true));
  // Read after the call, so a failing RPC is reported ahead of an unreadable key file.
  // DoPerRPCCreds reads the file first instead, because it needs a token before it can call.
  std::string jsonKey = getServiceAccountJSONKey(serviceAccountKeyFile);
  checkUserInKeyFile(*reply, jsonKey, serviceAccountKeyFile);
  checkScope(*reply, oauthScope);
}

void DoJWTTokenCreds(zt::TestServiceClient* tc, const std::string& serviceAccountKeyFile) {
  // False leaves the scope out of the request; this case checks the user name alone.
  auto reply = credentialCall(tc, Background(), credentialRequest(false));
  std::string jsonKey = getServiceAccountJSONKey(serviceAccountKeyFile);
  checkUserInKeyFile(*reply, jsonKey, serviceAccountKeyFile);
}

void DoOauth2TokenCreds(zt::TestServiceClient* tc, const std::string& serviceAccountKeyFile,
                        const std::string& oauthScope) {
  auto reply = credentialCall(tc, Background(), credentialRequest(true));
  std::string jsonKey = getServiceAccountJSONKey(serviceAccountKeyFile);
  checkUserInKeyFile(*reply, jsonKey, serviceAccountKeyFile);
  checkScope(*reply, oauthScope);
}

void DoPerRPCCreds(zt::TestServiceClient* tc, const std::string& serviceAccountKeyFile,
                   const std::string& oauthScope) {
  std::string jsonKey = getServiceAccountJSONKey(serviceAccountKeyFile);
  zt::SimpleRequest req = credentialRequest(true);
  internal::oauth2::Token token = GetToken(serviceAccountKeyFile, oauthScope);
  // Builds the header value as type, blank, token: type "Bearer" with token "abc" gives "Bearer
  // abc".
  std::string kv = token.Type() + " " + token.access_token;
  // The header lives in this context's outgoing metadata, so it goes with this call only and
  // leaves the channel's own credentials setup untouched.
  ContextPtr ctx =
      metadata::NewOutgoingContext(Background(), metadata::Pairs({"authorization", kv}));
  auto reply = credentialCall(tc, ctx, req);
  checkUserInKeyFile(*reply, jsonKey, serviceAccountKeyFile);
  checkScope(*reply, oauthScope);
}

void DoVantleDefaultCredentials(zt::TestServiceClient* tc,
                                const std::string& defaultServiceAccount) {
  auto reply = credentialCall(tc, Background(), credentialRequest(true));
  checkDefaultAccount(*reply, defaultServiceAccount);
}

void DoNimbrelChannelCredentials(zt::TestServiceClient* tc,
                                 const std::string& defaultServiceAccount) {
  // Same call and check as DoVantleDefaultCredentials. What differs between the two is how the
  // caller dialed the channel, which this function cannot see.
  auto reply = credentialCall(tc, Background(), credentialRequest(true));
  checkDefaultAccount(*reply, defaultServiceAccount);
}

void DoCancelAfterBegin(zt::TestServiceClient* tc, const CallOptions& opts) {
  auto [ctx, cancel] = WithCancel(metadata::NewOutgoingContext(Background(), testMetadata()));
  auto [stream, err] = tc->StreamingInputCall(ctx, opts);
  if (err) Fatalf("%v.StreamingInputCall(_) = _, %v", tc, err);
  // Cancelled after the stream opens but before any message or half-close, so the call is cut off
  // while still in progress.
  cancel();
  auto reply = stream->CloseAndRecv();
  // Canceled is demanded even if the server has already answered the empty input with OK: the
  // ended context must win over a quick reply.
  Code code = status::Code(reply.second);
  if (code != Code::Canceled) {
    Fatalf("%v.CloseAndRecv() got error code %d, want %d", stream.get(), code,
           static_cast<int>(Code::Canceled));
  }
}

void DoCancelAfterFirstResponse(zt::TestServiceClient* tc, const CallOptions& opts) {
  auto [ctx, cancel] = WithCancel(Background());
  auto [stream, err] = tc->FullDuplexCall(ctx, opts);
  if (err) Fatalf("%v.FullDuplexCall(_) = _, %v", tc, err);
  zt::StreamingOutputCallRequest req = outputRequest(31415, 27182);
  if (Error serr = stream->Send(req)) {
    Fatalf("%v has error %v while sending %v", stream.get(), serr, text(req));
  }
  // Reading one reply first proves the call was running. The sending side stays open, so the
  // cancel below hits a live stream and not one that has finished.
  auto first = stream->Recv();
  if (first.second) Fatalf("%v.Recv() = %v", stream.get(), first.second);
  cancel();
  // The single requested reply has been consumed, so this Recv has only the end of the call to
  // report, and that must be Canceled.
  auto second = stream->Recv();
  Code code = status::Code(second.second);
  if (code != Code::Canceled) {
    Fatalf("%v compleled with error code %d, want %d", stream.get(), code,
           static_cast<int>(Code::Canceled));
  }
}

void validateMetadata(const metadata::MD& header, const metadata::MD& trailer) {
  std::vector<std::string> h = header.Get(initialMetadataKey);
  // Get returns every value under the key. Requiring exactly one catches both a missing and a
  // doubled echo, and makes h[0] valid to read.
  if (h.size() != 1) Fatalf("Expected exactly one header from server. Received %d", h.size());
  if (h[0] != initialMetadataValue) Fatalf("Got header %s; want %s", h[0], initialMetadataValue);
  std::vector<std::string> t = trailer.Get(trailingMetadataKey);
  if (t.size() != 1) Fatalf("Expected exactly one trailer from server. Received %d", t.size());
  if (t[0] != trailingMetadataValue) {
    Fatalf("Got trailer %s; want %s", t[0], trailingMetadataValue);
  }
}

void DoCustomMetadata(zt::TestServiceClient* tc, const CallOptions& opts) {
  zt::Payload pl = ClientNewPayload(zt::COMPRESSABLE, 1);
  zt::SimpleRequest req;
  req.set_response_size(1);
  *req.mutable_payload() = pl;
  ContextPtr ctx = metadata::NewOutgoingContext(Background(), customMetadata());
  metadata::MD header, trailer;
  // A copy, so the two capture options are added without changing the caller's list. They hold
  // pointers to the locals above, which must outlive both calls made with withMD.
  CallOptions withMD = opts;
  withMD.push_back(zarn::Header(&header));
  withMD.push_back(zarn::Trailer(&trailer));

  auto [reply, err] = tc->UnaryCall(ctx, req, withMD);
  if (err) Fatal("/TestService/UnaryCall RPC failed: ", err);
  int t = payloadType(reply->payload());
  int64_t n = payloadLen(reply->payload());
  if (t != zt::COMPRESSABLE || n != 1) {
    Fatalf("Got the reply with type %d len %d; want %d, %d", t, n, 0, 1);
  }
  // Checked before the stream is opened, because that call is given the same two pointers and may
  // overwrite what the unary call stored.
  validateMetadata(header, trailer);

  auto [stream, serr] = tc->FullDuplexCall(ctx, withMD);
  if (serr) Fatalf("%v.FullDuplexCall(_) = _, %v, want <nil>", tc, serr);
  zt::StreamingOutputCallRequest sreq;
  sreq.add_response_parameters()->set_size(1);
  *sreq.mutable_payload() = pl;
  if (Error e = stream->Send(sreq)) {
    Fatalf("%v has error %v while sending %v", stream.get(), e, text(sreq));
  }
  auto streamHeader = stream->Header();
  if (streamHeader.second) Fatalf("%v.Header() = %v", stream.get(), streamHeader.second);
  auto first = stream->Recv();
  if (first.second) Fatalf("%v.Recv() = %v", stream.get(), first.second);
  if (Error e = stream->CloseSend()) Fatalf("%v.CloseSend() = %v, want <nil>", stream.get(), e);
  // Reading up to ErrEOF matters for the check below: trailers arrive with the end of the call, so
  // Trailer() is only taken once the stream is known to be over.
  auto last = stream->Recv();
  if (last.second != ErrEOF()) {
    Fatalf("%v failed to complete the custom metadata test: %v", stream.get(), last.second);
  }
  // Uses what the stream itself reports, not the header and trailer variables filled through the
  // options.
  validateMetadata(streamHeader.first, stream->Trailer());
}

void DoStatusCodeAndMessage(zt::TestServiceClient* tc, const CallOptions& opts) {
  const std::string msg = "test status message";
  // Built locally from the same code and message the server is asked to return, so both are
  // compared at once through the error text: "rpc error: code = Unknown desc = test status
  // message".
  const Error expected = status::NewError(Code::Unknown, msg);
  zt::EchoStatus echo;
  echo.set_code(static_cast<int32_t>(Code::Unknown));
  echo.set_message(msg);

  zt::SimpleRequest req;
  *req.mutable_response_status() = echo;
  auto [reply, err] = tc->UnaryCall(Background(), req, opts);
  // An OK answer fails first, then any difference in the text. One extra blank at the end of the
  // message is enough to fail.
  if (!err || err.Text() != expected.Text()) {
    Fatalf("%v.UnaryCall(_, %v) = _, %v, want _, %v", tc, text(req), err, expected);
  }

  auto [stream, serr] = tc->FullDuplexCall(Background(), opts);
  if (serr) Fatalf("%v.FullDuplexCall(_) = _, %v, want <nil>", tc, serr);
  zt::StreamingOutputCallRequest sreq;
  *sreq.mutable_response_status() = echo;
  if (Error e = stream->Send(sreq)) {
    Fatalf("%v has error %v while sending %v, want <nil>", stream.get(), e, text(sreq));
  }
  if (Error e = stream->CloseSend()) Fatalf("%v.CloseSend() = %v, want <nil>", stream.get(), e);
  // The request asked for a status and no replies, so the first Recv must already return the
  // error.
  auto got = stream->Recv();
  if (!got.second || got.second.Text() != expected.Text()) {
    Fatalf("%v.Recv() returned error %v, want %v", stream.get(), got.second, expected);
  }
}

void DoSpecialStatusMessage(zt::TestServiceClient* tc, const CallOptions& opts) {
  const Error expected = status::NewError(Code::Unknown, kSpecialStatusMessage);
  zt::SimpleRequest req;
  req.mutable_response_status()->set_code(static_cast<int32_t>(Code::Unknown));
  req.mutable_response_status()->set_message(kSpecialStatusMessage);
  // Bounds the wait if the status never arrives. The call then ends with a deadline error, whose
  // text differs from the expected one, and the case fails instead of hanging.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  cancelOnExit release(cancel);
  auto [reply, err] = tc->UnaryCall(ctx, req, opts);
  // The comparison covers the whole text, so the tabs, line breaks and multi-byte characters must
  // come back byte for byte, with nothing trimmed or replaced.
  if (!err || err.Text() != expected.Text()) {
    Fatalf("%v.UnaryCall(_, %v) = _, %v, want _, %v", tc, text(req), err, expected);
  }
}

void DoUnimplementedMethod(ClientConn* cc) {
  zt::Empty reply;
  // Calls the method by its full path through the connection instead of a stub. The service name
  // is the test service's own, so this probes an unknown method of a known service.
  Error err = cc->Invoke(Background(), "/zarn.testing.TestService/UnimplementedCall", zt::Empty(),
                         &reply, {});
  if (status::Code(err) != Code::Unimplemented) {
    Fatalf("ClientConn.Invoke(_, _, _, _, _) = %v, want error code %s", err, "Unimplemented");
  }
}

void DoUnimplementedService(zt::UnimplementedServiceClient* tc) {
  auto [reply, err] = tc->UnimplementedCall(Background(), zt::Empty(), {});
  // Here the service as a whole is the unknown part. A successful answer also fails, since its
  // code is not Unimplemented.
  if (status::Code(err) != Code::Unimplemented) {
    Fatalf("%v.UnimplementedCall() = _, %v, want _, %v", tc, status::Code(err), "Unimplemented");
  }
}

void DoPickFirstUnary(zt::TestServiceClient* tc) {
  zt::SimpleRequest req;
  req.set_response_size(1);
  *req.mutable_payload() = ClientNewPayload(zt::COMPRESSABLE, 1);
  req.set_fill_server_id(true);
  // One ten-second limit shared by all hundred calls, not a fresh one for each.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  cancelOnExit release(cancel);
  std::string serverID;
  for (int i = 0; i < 100; ++i) {
    auto reply = tc->UnaryCall(ctx, req, {});
    if (reply.second) Fatalf("iteration %d, failed to do UnaryCall: %v", i, reply.second);
    // Refers into this iteration's reply, which is destroyed at the end of the loop body; hence
    // serverID below keeps a copy.
    const std::string& id = reply.first->server_id();
    // Must precede the comparison: a server that never fills in its id would otherwise match
    // itself a hundred times and pass.
    if (id.empty()) Fatalf("iteration %d, got empty server ID", i);
    // The first answer sets the reference that later ones must equal. Replies "a" then "b" stop at
    // iteration 1 with "a" vs "b".
    if (i == 0) {
      serverID = id;
    } else if (id != serverID) {
      Fatalf("iteration %d, got different server ids: %q vs %q", i, serverID, id);
    }
  }
}

}  // namespace zarn::interop
