// SPDX-License-Identifier: Apache-2.0
// The interop test cases of `client`: each drives one or more calls against a server of the
// test service, checks every response in a fixed order and either returns (the case passed) or
// ends the process with one fatal log line at the first failed expectation (exit status 1;
// nothing after it runs and the channel is not closed).
//
// Calls run under the background context unless a case says otherwise; `opts` are passed
// unchanged to every stub call of a case. The cases run on the caller's thread and start no
// threads of their own.
#ifndef ZARN_INTEROP_TEST_CASES_H_
#define ZARN_INTEROP_TEST_CASES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zarn/clientconn.h"
#include "zarn/dialoptions.h"
#include "zarn/internal/oauth2/token.h"
#include "zarn/interop/zarn_testing/test_client.h"
#include "zarn/metadata/metadata.h"

namespace zarn::interop {

using CallOptions = std::vector<CallOptionPtr>;

// A payload of `size` zero bytes of type t. Only COMPRESSABLE is supported; a negative size or
// another type ends the process ("Requested a response with invalid length %d",
// "PayloadType UNCOMPRESSABLE is not supported", "Unsupported payload type: %d").
zarn_testing::Payload ClientNewPayload(zarn_testing::PayloadType t, int size);

// "empty_unary" .. "timeout_on_sleeping_server".
void DoEmptyUnaryCall(zarn_testing::TestServiceClient* tc, const CallOptions& opts);
void DoLargeUnaryCall(zarn_testing::TestServiceClient* tc, const CallOptions& opts);
void DoClientStreaming(zarn_testing::TestServiceClient* tc, const CallOptions& opts);
void DoServerStreaming(zarn_testing::TestServiceClient* tc, const CallOptions& opts);
void DoPingPong(zarn_testing::TestServiceClient* tc, const CallOptions& opts);
void DoEmptyStream(zarn_testing::TestServiceClient* tc, const CallOptions& opts);
void DoTimeoutOnSleepingServer(zarn_testing::TestServiceClient* tc, const CallOptions& opts);

// The credential cases: one large unary call each, asking for the caller's user name (and, but
// for jwt_token_creds, the OAuth scope), checked against a flag value or the key file. The
// credentials themselves are the ones the channel was dialed with, except for DoPerRPCCreds,
// which attaches its own "authorization" header. No fatal line carries the key or a token.
void DoNimbrelCreds(zarn_testing::TestServiceClient* tc, const std::string& serviceAccount,
                    const std::string& oauthScope);
void DoServiceAccountCreds(zarn_testing::TestServiceClient* tc,
                           const std::string& serviceAccountKeyFile, const std::string& oauthScope);
void DoJWTTokenCreds(zarn_testing::TestServiceClient* tc, const std::string& serviceAccountKeyFile);
void DoOauth2TokenCreds(zarn_testing::TestServiceClient* tc,
                        const std::string& serviceAccountKeyFile, const std::string& oauthScope);
void DoPerRPCCreds(zarn_testing::TestServiceClient* tc, const std::string& serviceAccountKeyFile,
                   const std::string& oauthScope);
void DoVantleDefaultCredentials(zarn_testing::TestServiceClient* tc,
                                const std::string& defaultServiceAccount);
void DoNimbrelChannelCredentials(zarn_testing::TestServiceClient* tc,
                                 const std::string& defaultServiceAccount);

// The key file's whole contents; ends the process when they cannot be read.
std::string getServiceAccountJSONKey(const std::string& keyFile);
// One token for the key file and the single scope `scope`, fetched with the JWT-bearer grant
// from the key's token endpoint; ends the process when the key is rejected or no token comes.
internal::oauth2::Token GetToken(const std::string& serviceAccountKeyFile,
                                 const std::string& scope);

// "cancel_after_begin" .. "pick_first_unary".
void DoCancelAfterBegin(zarn_testing::TestServiceClient* tc, const CallOptions& opts);
void DoCancelAfterFirstResponse(zarn_testing::TestServiceClient* tc, const CallOptions& opts);
void DoCustomMetadata(zarn_testing::TestServiceClient* tc, const CallOptions& opts);
void DoStatusCodeAndMessage(zarn_testing::TestServiceClient* tc, const CallOptions& opts);
void DoSpecialStatusMessage(zarn_testing::TestServiceClient* tc, const CallOptions& opts);
void DoUnimplementedMethod(ClientConn* cc);
void DoUnimplementedService(zarn_testing::UnimplementedServiceClient* tc);
void DoPickFirstUnary(zarn_testing::TestServiceClient* tc);

// Ends the process unless the header holds exactly initialMetadataValue under
// initialMetadataKey and the trailer exactly trailingMetadataValue under trailingMetadataKey.
void validateMetadata(const metadata::MD& header, const metadata::MD& trailer);

// The 62-byte status message of special_status_message: whitespace, U+263A and U+1F608.
inline constexpr const char* kSpecialStatusMessage =
    "\t\ntest with whitespace\r\nand Unicode BMP \xE2\x98\xBA and non-BMP \xF0\x9F\x98\x88\t\n";

}  // namespace zarn::interop

#endif  // ZARN_INTEROP_TEST_CASES_H_
