// SPDX-License-Identifier: Apache-2.0
// The OAuth 2.0 client of the per-call credentials: tokens and token sources (token.h),
// service-account keys and JWTs (jwt.h), credentials files, the metadata server and discovery
// (default_credentials.h), settings (settings.h).
//
// Typical use, one token from a key file's contents:
//   auto [config, err] = oauth2::JWTConfigFromJSON(key_bytes, {scope});
//   auto [token, err2] = config->TokenSource()->Token();
//   header = token.Type() + " " + token.access_token;
#ifndef ZARN_INTERNAL_OAUTH2_OAUTH2_H_
#define ZARN_INTERNAL_OAUTH2_OAUTH2_H_

#include "zarn/internal/oauth2/default_credentials.h"
#include "zarn/internal/oauth2/jwt.h"
#include "zarn/internal/oauth2/settings.h"
#include "zarn/internal/oauth2/token.h"

#endif  // ZARN_INTERNAL_OAUTH2_OAUTH2_H_
