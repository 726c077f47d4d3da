// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/oauth2/default_credentials.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "zarn/base/format.h"
#include "zarn/base/io.h"
#include "zarn/internal/oauth2/http.h"
#include "zarn/internal/oauth2/jwt.h"
#include "zarn/internal/oauth2/settings.h"

namespace zarn::internal::oauth2 {
namespace {

using nlohmann::json;

// A variable that is unset or empty reads as null.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// An absent or null member gives an empty text without an error, so the caller decides whether the
// field is required; a member of another type, such as a number, is an error.
std::pair<std::string, Error> TextMember(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return {"", Error()};
  if (!it->is_string())
    return {"", Errorf("oauth2: the credentials' %q field is not a text", name)};
  return {it->get<std::string>(), Error()};
}

// Trades a refresh token for a new token on every call; it does no caching, which
// CredentialsFromJSON adds by wrapping it. The lock covers only the reads and writes of
// refresh_token_, not the request, so a slow server does not make other callers wait for the lock.
class RefreshSource final : public TokenSource {
 public:
  RefreshSource(std::string client_id, std::string client_secret, std::string refresh_token,
                std::string token_url)
      : client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        token_url_(std::move(token_url)),
        refresh_token_(std::move(refresh_token)) {}

  std::pair<oauth2::Token, Error> TokenContext(const ContextPtr& ctx) override {
    std::string refresh;
    {
      std::lock_guard<std::mutex> l(mu_);
      refresh = refresh_token_;
    }
    HTTPRequest req;
    req.url = token_url_.empty() ? CurrentSettings().token_url : token_url_;
    // Without the encoding, a secret such as "a&b" would end at the '&' and the rest would be read
    // as another form field.
    req.form = "grant_type=refresh_token&refresh_token=" + PercentEncode(refresh) +
               "&client_id=" + PercentEncode(client_id_) +
               "&client_secret=" + PercentEncode(client_secret_);
    auto [resp, err] = DoRequest(ctx, req);
    if (err) return {oauth2::Token{}, err};
    auto [token, terr] = TokenFromResponse(resp, WallClock::now());
    if (terr) return {oauth2::Token{}, terr};
    std::lock_guard<std::mutex> l(mu_);
    // A server may rotate the refresh token; one that answers without it keeps the old one.
    if (token.refresh_token.empty()) {
      // Taken from the member, not from the copy that was sent, so a token rotated by a concurrent
      // call meanwhile is the one returned.
      token.refresh_token = refresh_token_;
    } else {
      refresh_token_ = token.refresh_token;
    }
    return {std::move(token), Error()};
  }

 private:
  const std::string client_id_;
  const std::string client_secret_;
  const std::string token_url_;  // empty: the default token endpoint at each fetch
  std::mutex mu_;
  std::string refresh_token_;  // guarded by mu_
};

// Fetches tokens from the metadata host and needs no secret of its own. The scopes are constant,
// so concurrent calls need no lock, and the host is looked up again at each fetch.
class MetadataSource final : public TokenSource {
 public:
  explicit MetadataSource(std::vector<std::string> scopes) : scopes_(std::move(scopes)) {}

  std::pair<oauth2::Token, Error> TokenContext(const ContextPtr& ctx) override {
    HTTPRequest req;
    req.url = "http://" + MetadataHost() + "/metadata/v1/service-accounts/default/token";
    if (!scopes_.empty()) {
      // The scopes "a" and "b/c" give "?scopes=a,b/c"; with no scopes the query is left out
      // altogether.
      std::string joined;
      for (const std::string& s : scopes_) {
        if (!joined.empty()) joined.push_back(',');
        // ':' and '/' may stand in a query as they are; the ',' that joins must not be in a scope.
        joined += PercentEncode(s, ":/");
      }
      req.url += "?scopes=" + joined;
    }
    req.headers.push_back("Nbx-Metadata-Request: 1");
    req.no_proxy = true;
    auto [resp, err] = DoRequest(ctx, req);
    if (err) return {oauth2::Token{}, err};
    return TokenFromResponse(resp, WallClock::now());
  }

 private:
  const std::vector<std::string> scopes_;
};

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // A text of blanks only must return here, since npos is no valid start for substr. Otherwise "
  // ab \n" has b = 1 and e = 2, and the two characters from 1 are kept.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The well-known file's credentials when it exists; {nullptr, null} when it does not.
std::pair<std::shared_ptr<TokenSource>, Error> FromWellKnownFile(
    const std::vector<std::string>& scopes) {
  std::string path = WellKnownFilePath();
  // No known home directory counts as no file, so the search for credentials goes on.
  if (path.empty()) return {nullptr, Error()};
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a part of the path is not a directory, so the file cannot exist either.
    // Other failures, such as a denied permission, end the search with an error instead of letting
    // it move on to a different identity.
    if (errno == ENOENT || errno == ENOTDIR) return {nullptr, Error()};
    return {nullptr, Errorf("oauth2: stat %s: %s", path, ErrnoText(errno))};
  }
  auto [data, rerr] = ReadFile(path);
  if (rerr) return {nullptr, Errorf("oauth2: reading the well-known credentials file: %v", rerr)};
  auto [src, err] = CredentialsFromJSON(data, scopes);
  if (err) return {nullptr, Errorf("oauth2: the well-known credentials file %s: %v", path, err)};
  return {std::move(src), Error()};
}

}  // namespace

// Picks the kind of source by the "type" member and reports parser exceptions as errors. The
// scopes are used only for a service account; an authorized user's source ignores them.
std::pair<std::shared_ptr<TokenSource>, Error> CredentialsFromJSON(
    std::string_view text, std::vector<std::string> scopes) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& e) {
    // Only the position is reported: the parser's own message can quote the input, which may
    // contain a secret. This handler must stand before the one for json::exception, its base
    // class.
    return {nullptr, Errorf("oauth2: cannot parse the credentials: syntax error at byte %d",
                            static_cast<unsigned long long>(e.byte))};
  } catch (const json::exception&) {
    return {nullptr, Error::New("oauth2: cannot parse the credentials")};
  }
  if (!j.is_object()) return {nullptr, Error::New("oauth2: the credentials are not a JSON object")};
  auto [type, terr] = TextMember(j, "type");
  if (terr) return {nullptr, terr};
  if (type == "service_account") {
    auto [config, err] = JWTConfigFromJSON(text, std::move(scopes));
    if (err) return {nullptr, err};
    return {config->TokenSource(), Error()};
  }
  if (type == "authorized_user") {
    std::string fields[4];
    // The order matches the parameters of RefreshTokenSource, to which the fields are passed by
    // index.
    const char* names[4] = {"client_id", "client_secret", "refresh_token", "token_uri"};
    for (int i = 0; i < 4; ++i) {
      Error err;
      std::tie(fields[i], err) = TextMember(j, names[i]);
      if (err) return {nullptr, err};
      // The first three fields are required. The fourth, "token_uri", may be missing or empty, and
      // RefreshSource then uses the default endpoint.
      if (i < 3 && fields[i].empty()) {
        return {nullptr, Errorf("oauth2: the credentials have no %q", names[i])};
      }
    }
    return {ReuseTokenSource(std::nullopt,
                             RefreshTokenSource(std::move(fields[0]), std::move(fields[1]),
                                                std::move(fields[2]), std::move(fields[3]))),
            Error()};
  }
  return {nullptr,
          Error::New("oauth2: the credentials' \"type\" is neither \"service_account\" nor "
                     "\"authorized_user\"")};
}

// Returns the bare source, which sends a request at every call; a caller that wants tokens reused
// must wrap it, whereas MetadataTokenSource does so itself.
std::shared_ptr<TokenSource> RefreshTokenSource(std::string client_id, std::string client_secret,
                                                std::string refresh_token, std::string token_url) {
  return std::make_shared<RefreshSource>(std::move(client_id), std::move(client_secret),
                                         std::move(refresh_token), std::move(token_url));
}

std::shared_ptr<TokenSource> MetadataTokenSource(std::vector<std::string> scopes) {
  return ReuseTokenSource(std::nullopt, std::make_shared<MetadataSource>(std::move(scopes)));
}

std::string MetadataHost() {
  if (const char* h = Env(kMetadataHostEnvVar)) return h;
  return CurrentSettings().metadata_host;
}

// A set host variable is enough by itself, and the product file is then not read. Otherwise the
// trimmed name must match exactly, including letter case; a file that cannot be read means false,
// not an error.
bool OnPlatform() {
  if (Env(kMetadataHostEnvVar) != nullptr) return true;
  auto [text, err] = ReadFile(CurrentSettings().product_name_path);
  if (err) return false;
  std::string name = Trim(std::move(text));
  return name == "Vantle" || name == "Vantle Nimbrel";
}

std::string WellKnownFilePath() {
  std::string home;
  if (const char* h = Env("HOME")) {
    home = h;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no size, and the buffer then starts at 16384
    // bytes.
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd pw;
    struct passwd* found = nullptr;
    // ERANGE: the entry did not fit; a few doublings cover any real entry.
    for (int i = 0; i < 6; ++i) {
      // The strings of pw lie inside buf, so buf must not be resized or destroyed while pw_dir is
      // in use; the loop resizes only after a failed lookup. Starting from 16384 bytes, the sixth
      // and last try has 524288.
      int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
      if (rc != ERANGE) break;
      buf.resize(buf.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return "";
    home = found->pw_dir;
  }
  // home is not empty on either path, so back() is valid; "/home/u" becomes "/home/u/" before the
  // relative name is added.
  if (home.back() != '/') home.push_back('/');
  return home + kWellKnownFile;
}

// Tries the file named by the variable, then the well-known file, then the platform's metadata
// host. The first one present decides: if it is unreadable or malformed, its error is returned and
// the later ones are not tried. The context is checked only on entry, as the file reads do not
// take it.
std::pair<std::shared_ptr<TokenSource>, Error> FindDefaultTokenSource(
    const ContextPtr& ctx, std::vector<std::string> scopes) {
  if (Error e = ctx->Err()) return {nullptr, e};
  if (const char* path = Env(kCredentialsEnvVar)) {
    auto [data, rerr] = ReadFile(path);
    if (rerr) {
      return {nullptr,
              Errorf("oauth2: reading the file that %s names: %v", kCredentialsEnvVar, rerr)};
    }
    auto [src, err] = CredentialsFromJSON(data, std::move(scopes));
    if (err) {
      return {nullptr, Errorf("oauth2: the file that %s names: %v", kCredentialsEnvVar, err)};
    }
    return {std::move(src), Error()};
  }
  // The scopes are not moved here, because the metadata source below still needs them when there
  // is no such file.
  auto [src, err] = FromWellKnownFile(scopes);
  // Neither an error nor a source means that the file does not exist, the one case in which the
  // search continues.
  if (err || src) return {std::move(src), err};
  if (OnPlatform()) return {MetadataTokenSource(std::move(scopes)), Error()};
  return {nullptr, Error::New("oauth2: could not find default credentials")};
}

}  // namespace zarn::internal::oauth2
