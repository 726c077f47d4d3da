// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/oauth2/jwt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "zarn/base/format.h"
#include "zarn/credentials/tls_config.h"
#include "zarn/internal/oauth2/http.h"
#include "zarn/internal/oauth2/settings.h"

namespace zarn::internal::oauth2 {

class PrivateKey {
 public:
  explicit PrivateKey(EVP_PKEY* pkey) : pkey_(pkey) {}
  ~PrivateKey() { EVP_PKEY_free(pkey_); }
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  EVP_PKEY* get() const { return pkey_; }

 private:
  EVP_PKEY* const pkey_;  // owned
};

namespace {

using nlohmann::json;

// Assertions and self-signed tokens live for an hour.
constexpr long long kJWTLifetimeSeconds = 3600;
constexpr const char* kJWTBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Parses JSON text without ever quoting it back: the parser's own messages show what it read,
// which for a key file would be key lines.
std::pair<json, Error> ParseJSON(std::string_view text, const char* what) {
  try {
    return {json::parse(text), Error()};
  } catch (const json::parse_error& e) {
    return {json(), Errorf("oauth2: cannot parse the %s: syntax error at byte %d", what,
                           static_cast<unsigned long long>(e.byte))};
  } catch (const json::exception&) {
    return {json(), Errorf("oauth2: cannot parse the %s", what)};
  }
}

// The text member `name` of a key ("" when absent); an error when it is present and not a text.
std::pair<std::string, Error> TextField(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return {"", Error()};
  if (!it->is_string()) {
    return {"", Errorf("oauth2: the service account key's %q field is not a text", name)};
  }
  return {it->get<std::string>(), Error()};
}

long long UnixSeconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string HeaderJSON(const std::string& kid) {
  json h = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!kid.empty()) h["kid"] = kid;
  return h.dump();
}

std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& s : scopes) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

class JWTBearerSource final : public TokenSource {
 public:
  explicit JWTBearerSource(std::shared_ptr<const JWTConfig> config) : config_(std::move(config)) {}
  std::pair<oauth2::Token, Error> TokenContext(const ContextPtr& ctx) override {
    return config_->FetchToken(ctx);
  }

 private:
  const std::shared_ptr<const JWTConfig> config_;
};

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (data.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (data.size() - i == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::pair<std::shared_ptr<const PrivateKey>, Error> ParseRSAPrivateKey(std::string_view key) {
  credentials::InitOpenSSL();  // without OpenSSL's clean-up at exit (see GlobalInit)
  std::string der;
  if (key.find("-----BEGIN") != std::string_view::npos) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      return {nullptr, Error::New("oauth2: the private key is not valid PEM")};
    }
    der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_cleanse(data, static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  } else {
    der.assign(key);
  }
  EVP_PKEY* pkey = nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (PKCS8_PRIV_KEY_INFO* p8 =
          d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()))) {
    pkey = EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
  if (pkey == nullptr) {
    p = reinterpret_cast<const unsigned char*>(der.data());
    pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  }
  OPENSSL_cleanse(der.data(), der.size());
  ERR_clear_error();
  if (pkey == nullptr) {
    return {nullptr, Error::New("oauth2: the private key is neither a PKCS #8 nor a PKCS #1 key")};
  }
  auto owned = std::make_shared<const PrivateKey>(pkey);
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    return {nullptr, Error::New("oauth2: the private key is not an RSA key")};
  }
  return {std::move(owned), Error()};
}

std::pair<std::string, Error> SignJWT(const PrivateKey& key, std::string_view header_json,
                                      std::string_view claims_json) {
  std::string signing_input = Base64URLEncode(header_json) + "." + Base64URLEncode(claims_json);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  size_t sig_len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    ERR_clear_error();
    return {"", Error::New("oauth2: cannot sign the JWT")};
  }
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    ERR_clear_error();
    return {"", Error::New("oauth2: cannot sign the JWT")};
  }
  sig.resize(sig_len);
  return {signing_input + "." + Base64URLEncode(sig), Error()};
}

std::pair<std::shared_ptr<const JWTConfig>, Error> JWTConfigFromJSON(
    std::string_view json_key, std::vector<std::string> scopes) {
  auto [j, perr] = ParseJSON(json_key, "service account key");
  if (perr) return {nullptr, perr};
  if (!j.is_object()) {
    return {nullptr, Error::New("oauth2: the service account key is not a JSON object")};
  }
  auto [type, terr] = TextField(j, "type");
  if (terr) return {nullptr, terr};
  if (type != "service_account") {
    return {nullptr,
            Error::New("oauth2: the service account key's \"type\" is not \"service_account\"")};
  }
  auto config = std::make_shared<JWTConfig>();
  Error err;
  std::string private_key;
  std::tie(config->email, err) = TextField(j, "client_email");
  if (err) return {nullptr, err};
  std::tie(config->private_key_id, err) = TextField(j, "private_key_id");
  if (err) return {nullptr, err};
  std::tie(config->token_url, err) = TextField(j, "token_uri");
  if (err) return {nullptr, err};
  std::tie(private_key, err) = TextField(j, "private_key");
  if (err) return {nullptr, err};
  if (config->email.empty()) {
    return {nullptr, Error::New("oauth2: the service account key has no \"client_email\"")};
  }
  if (private_key.empty()) {
    return {nullptr, Error::New("oauth2: the service account key has no \"private_key\"")};
  }
  auto [pkey, kerr] = ParseRSAPrivateKey(private_key);
  OPENSSL_cleanse(private_key.data(), private_key.size());
  if (kerr)
    return {nullptr,
            Error::Wrap("oauth2: the service account key's \"private_key\": " + kerr.Text(), kerr)};
  config->private_key = std::move(pkey);
  if (config->token_url.empty()) config->token_url = CurrentSettings().token_url;
  config->scopes = std::move(scopes);
  return {std::move(config), Error()};
}

std::pair<oauth2::Token, Error> JWTConfig::FetchToken(const ContextPtr& ctx) const {
  const long long iat = UnixSeconds(WallClock::now());
  json claims = {{"iss", email},
                 {"sub", email},
                 {"aud", token_url},
                 {"iat", iat},
                 {"exp", iat + kJWTLifetimeSeconds}};
  if (!scopes.empty()) claims["scope"] = JoinScopes(scopes);
  auto [assertion, serr] = SignJWT(*private_key, HeaderJSON(private_key_id), claims.dump());
  if (serr) return {oauth2::Token{}, serr};
  HTTPRequest req;
  req.url = token_url;
  req.form = std::string("grant_type=") + kJWTBearerGrant + "&assertion=" + assertion;
  auto [resp, herr] = DoRequest(ctx, req);
  if (herr) return {oauth2::Token{}, herr};
  return TokenFromResponse(resp, WallClock::now());
}

std::shared_ptr<oauth2::TokenSource> JWTConfig::TokenSource() const {
  // The source keeps its own copy: a config the caller made on the stack must not dangle.
  return ReuseTokenSource(std::nullopt,
                          std::make_shared<JWTBearerSource>(std::make_shared<JWTConfig>(*this)));
}

std::pair<oauth2::Token, Error> JWTAccessTokenFromJSON(std::string_view json_key,
                                                       const std::string& audience) {
  auto [config, err] = JWTConfigFromJSON(json_key, {});
  if (err) return {oauth2::Token{}, err};
  const WallClock::time_point now = WallClock::now();
  const long long iat = UnixSeconds(now);
  json claims = {{"iss", config->email},
                 {"sub", config->email},
                 {"aud", audience},
                 {"iat", iat},
                 {"exp", iat + kJWTLifetimeSeconds}};
  auto [jwt, serr] =
      SignJWT(*config->private_key, HeaderJSON(config->private_key_id), claims.dump());
  if (serr) return {oauth2::Token{}, serr};
  oauth2::Token t;
  t.access_token = std::move(jwt);
  t.token_type = "Bearer";
  t.expiry = WallClock::time_point(std::chrono::seconds(iat + kJWTLifetimeSeconds));
  return {std::move(t), Error()};
}

}  // namespace zarn::internal::oauth2
