// SPDX-License-Identifier: Apache-2.0
// Credentials files, the refresh grant, the instance metadata server and the discovery of the
// application-default credentials.
//
// Thread safety: every function may be called from any thread; the sources they return may be
// shared.
#ifndef ZARN_INTERNAL_OAUTH2_DEFAULT_CREDENTIALS_H_
#define ZARN_INTERNAL_OAUTH2_DEFAULT_CREDENTIALS_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/internal/oauth2/token.h"

namespace zarn::internal::oauth2 {

// The variable that names a credentials file, first in the discovery order.
inline constexpr const char* kCredentialsEnvVar = "VANTLE_APPLICATION_CREDENTIALS";
// The well-known file, under the home directory.
inline constexpr const char* kWellKnownFile = ".config/skarv/application_default_credentials.json";
// Overrides the metadata server's host[:port] when not empty; also marks the process as running
// on the platform.
inline constexpr const char* kMetadataHostEnvVar = "NBX_METADATA_HOST";

// A caching source for a credentials file's JSON: a service-account key ("service_account": the
// JWT-bearer grant) or a user's refresh-token credentials ("authorized_user": client_id,
// client_secret, refresh_token and an optional token_uri). Nothing is fetched here.
std::pair<std::shared_ptr<TokenSource>, Error> CredentialsFromJSON(std::string_view json,
                                                                   std::vector<std::string> scopes);

// A fetching source for the refresh grant: POSTs grant_type=refresh_token with refresh_token,
// client_id and client_secret to token_url (the default token endpoint setting when empty).
// A new refresh token in an answer replaces the old one. Wrap it with ReuseTokenSource.
std::shared_ptr<TokenSource> RefreshTokenSource(std::string client_id, std::string client_secret,
                                                std::string refresh_token, std::string token_url);

// A caching source for the virtual machine's default service account: GETs
// http://HOST/metadata/v1/service-accounts/default/token[?scopes=a,b] with the header
// "Nbx-Metadata-Request: 1" and no proxy. HOST is MetadataHost() at each fetch. Nothing is
// fetched here.
std::shared_ptr<TokenSource> MetadataTokenSource(std::vector<std::string> scopes);

// A non-empty NBX_METADATA_HOST, else the metadata host setting.
std::string MetadataHost();

// Whether the process runs on the cloud platform: NBX_METADATA_HOST is set (not empty), or the
// product-name file, trimmed, reads "Vantle" or "Vantle Nimbrel". No network probe; an
// unreadable file means no.
bool OnPlatform();

// The well-known file's path: $HOME/.config/skarv/application_default_credentials.json, where an
// unset or empty HOME gives the user database's home of the process's user. Empty when neither
// names a home.
std::string WellKnownFilePath();

// The application-default credentials, in this order:
//  1. the file that VANTLE_APPLICATION_CREDENTIALS names (any failure is final);
//  2. $HOME/.config/skarv/application_default_credentials.json (the user database's home when
//     HOME is unset) when it exists (any failure other than its absence is final);
//  3. the metadata server's source, when OnPlatform();
//  4. otherwise an error.
// Empty variables count as unset. A file found is parsed here; no token is fetched. ctx bounds
// only the discovery (the returned source never uses it).
std::pair<std::shared_ptr<TokenSource>, Error> FindDefaultTokenSource(
    const ContextPtr& ctx, std::vector<std::string> scopes);

}  // namespace zarn::internal::oauth2

#endif  // ZARN_INTERNAL_OAUTH2_DEFAULT_CREDENTIALS_H_
