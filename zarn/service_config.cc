// SPDX-License-Identifier: Apache-2.0
#include "zarn/service_config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "simdjson.h"
#include "zarn/balancer/balancer.h"
#include "zarn/base/format.h"
#include "zarn/internal/internal.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn {
namespace {

// ---------------------------------------------------------------------------------------------
// The JSON reader: simdjson's on-demand parser, walked into an order-preserving tree. The service
// config needs what a parsed document usually hides: every member in document order (duplicates
// included, so the later one can win), the raw text of a value (a policy's config is handed on,
// and compared with "{}", exactly as written) and the literal of a number (so that an integer
// field can refuse "1.0"). On-demand parsing checks only what is read, so the walk reads every
// value, ignored members included: the whole document is checked.

struct jsonMember;

struct jsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  // The value's text in the document, without surrounding white space. For a number this is
  // its literal.
  std::string_view raw;
  bool boolean = false;
  // Decoded content of a string.
  std::string str;
  std::vector<jsonValue> elems;
  // Members in document order, duplicates kept.
  std::vector<jsonMember> members;
};

struct jsonMember {
  std::string name;
  jsonValue value;
};

const char* kindName(jsonValue::Kind k) {
  switch (k) {
    case jsonValue::Kind::kNull:
      return "null";
    case jsonValue::Kind::kBool:
      return "bool";
    case jsonValue::Kind::kNumber:
      return "number";
    case jsonValue::Kind::kString:
      return "string";
    case jsonValue::Kind::kArray:
      return "array";
    case jsonValue::Kind::kObject:
      return "object";
  }
  return "value";
}

class jsonReader {
 public:
  // The values' raw texts point into s, which must outlive them (not the reader).
  explicit jsonReader(std::string_view s) : s_(s) {}

  Error parse(jsonValue* out) {
    // simdjson reads a few bytes past the end of what it parses, so it gets a padded copy. The
    // padding is spaces: simdjson wants a delimiter after a number, and a document cut short
    // right after one is then reported as cut short rather than as a bad number.
    buf_.reserve(s_.size() + simdjson::SIMDJSON_PADDING);
    buf_.assign(s_);
    buf_.resize(s_.size() + simdjson::SIMDJSON_PADDING, ' ');
    if (auto e = parser_.iterate(buf_.data(), s_.size(), buf_.size()).get(doc_)) {
      // An unclosed string runs to the end of the document; an empty document is all end.
      if (e == simdjson::UNCLOSED_STRING || e == simdjson::EMPTY) return truncated();
      return invalid(e);
    }
    simdjson::ondemand::json_type t;
    if (auto e = doc_.type().get(t)) return syntaxError(e);
    if (t != simdjson::ondemand::json_type::object && t != simdjson::ondemand::json_type::array) {
      // A scalar document is read through the document itself (simdjson hands out no value for
      // it). Its token runs to the next one, if any: nothing but space may follow it.
      std::string_view token;
      if (auto e = doc_.raw_json_token().get(token)) return invalid(e);
      const char* tokenEnd = token.data() + token.size();
      if (tokenEnd < inputEnd() &&
          !trimSpace(std::string_view(tokenEnd, inputEnd() - tokenEnd)).empty()) {
        return invalid(simdjson::TRAILING_CONTENT);
      }
      // Nothing is left to be cut short: an error is the token's own.
      if (auto e = scalar(doc_, t, trimSpace(token), out)) return invalid(e);
      return Error();
    }
    simdjson::ondemand::value v;
    if (auto e = doc_.get_value().get(v)) return syntaxError(e);
    if (Error err = value(v, out, 0)) return err;
    // Once the top-level value is read the iterator must stand at the end of the document.
    const char* rest = nullptr;
    if (doc_.current_location().get(rest) == simdjson::SUCCESS && rest < inputEnd()) {
      return invalid(simdjson::TRAILING_CONTENT);
    }
    return Error();
  }

 private:
  // Containers nest at most this deep. The walk recurses once per level on the caller's stack,
  // which may be a task's 256 KiB one: a level costs about 300 bytes optimised and 650 not, so
  // the deepest document takes some 40 (80) KiB. No real config nests deeper than about ten.
  static constexpr int kMaxDepth = 128;

  static std::string_view trimSpace(std::string_view s) {
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
      s.remove_suffix(1);
    }
    return s;
  }

  // Whether lit is a JSON number literal. simdjson refuses the literals it cannot represent
  // (integers beyond 64 bits, magnitudes beyond a double) with the error it gives malformed
  // ones; JSON allows them, and the decoders judge the range of what they read.
  static bool isNumberLiteral(std::string_view lit) {
    size_t i = 0;
    auto digits = [&] {
      const size_t from = i;
      while (i < lit.size() && lit[i] >= '0' && lit[i] <= '9') ++i;
      return i - from;
    };
    if (i < lit.size() && lit[i] == '-') ++i;
    if (i < lit.size() && lit[i] == '0') {
      ++i;
    } else if (digits() == 0) {
      return false;
    }
    if (i < lit.size() && lit[i] == '.') {
      ++i;
      if (digits() == 0) return false;
    }
    if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
      ++i;
      if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) ++i;
      if (digits() == 0) return false;
    }
    return i == lit.size();
  }

  // The end of the document in the copy.
  const char* inputEnd() const { return buf_.data() + s_.size(); }

  // Text of the copy, as the same text of the caller's document.
  std::string_view original(std::string_view copied) const {
    return s_.substr(static_cast<size_t>(copied.data() - buf_.data()), copied.size());
  }

  [[gnu::noinline]] static Error depthError() { return Errorf("exceeded max depth %d", kMaxDepth); }

  static Error truncated() { return Error::New("unexpected end of JSON input"); }

  static Error invalid(simdjson::error_code e) {
    return Error::New(std::string("invalid JSON: ") + simdjson::error_message(e));
  }

  // The error for e, met while walking the document.
  Error syntaxError(simdjson::error_code e) {
    // simdjson has no error of its own for a document that ends too soon: it is one whose walk
    // failed with nothing left to read.
    const char* at = nullptr;
    if (doc_.current_location().get(at) != simdjson::SUCCESS ||
        static_cast<size_t>(at - buf_.data()) >= trimSpace(s_).size()) {
      return truncated();
    }
    return invalid(e);
  }

  // Reads a value that is not an array or an object, given its token without trailing space;
  // V is a value or a scalar document. Kept out of value(), whose frame is paid once per level
  // of nesting.
  template <typename V>
  [[gnu::noinline]] simdjson::error_code scalar(V& v, simdjson::ondemand::json_type t,
                                                std::string_view token, jsonValue* out) {
    out->raw = original(token);
    switch (t) {
      case simdjson::ondemand::json_type::boolean:
        out->kind = jsonValue::Kind::kBool;
        // For a misspelt literal simdjson reports only that the value is no bool.
        if (v.get_bool().get(out->boolean)) {
          return token[0] == 't' ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR;
        }
        return simdjson::SUCCESS;
      case simdjson::ondemand::json_type::null:
        out->kind = jsonValue::Kind::kNull;
        // Compared here, exactly (a token ends where the next one starts): simdjson's own test
        // of a null document checks the second byte after "null" where the first is meant. The
        // iteration steps over the unread token.
        return token == "null" ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
      case simdjson::ondemand::json_type::string: {
        out->kind = jsonValue::Kind::kString;
        std::string_view s;
        if (auto e = v.get_string().get(s)) return e;
        out->str = s;
        return simdjson::SUCCESS;
      }
      case simdjson::ondemand::json_type::number: {
        out->kind = jsonValue::Kind::kNumber;
        // Parsed only to check the literal; the decoders read out->raw. A refused literal is
        // left unread, which the iteration then steps over.
        simdjson::ondemand::number n;
        simdjson::error_code e = v.get_number().get(n);
        if (e == simdjson::NUMBER_ERROR && isNumberLiteral(token)) e = simdjson::SUCCESS;
        return e;
      }
      default:
        return simdjson::TAPE_ERROR;
    }
  }

  // Reads v into out; depth is the number of containers around v.
  Error value(simdjson::ondemand::value v, jsonValue* out, int depth) {
    simdjson::ondemand::json_type t;
    if (auto e = v.type().get(t)) return syntaxError(e);
    if (t != simdjson::ondemand::json_type::array && t != simdjson::ondemand::json_type::object) {
      if (auto e = scalar(v, t, trimSpace(v.raw_json_token()), out)) return syntaxError(e);
      return Error();
    }
    if (depth >= kMaxDepth) return depthError();
    // The container's text runs from its first token (peeking does not consume it) to where the
    // iterator stands once all of it is read: the next token, or the end of the document.
    const char* begin = v.raw_json_token().data();
    if (t == simdjson::ondemand::json_type::array) {
      out->kind = jsonValue::Kind::kArray;
      simdjson::ondemand::array arr;
      if (auto e = v.get_array().get(arr)) return syntaxError(e);
      for (auto elem : arr) {
        simdjson::ondemand::value ev;
        if (auto e = std::move(elem).get(ev)) return syntaxError(e);
        if (Error err = value(ev, &out->elems.emplace_back(), depth + 1)) return err;
      }
    } else {
      out->kind = jsonValue::Kind::kObject;
      simdjson::ondemand::object obj;
      if (auto e = v.get_object().get(obj)) return syntaxError(e);
      for (auto member : obj) {
        simdjson::ondemand::field f;
        if (auto e = std::move(member).get(f)) return syntaxError(e);
        std::string_view key;
        if (auto e = f.unescaped_key().get(key)) return syntaxError(e);
        jsonMember& m = out->members.emplace_back();
        m.name = key;
        if (Error err = value(f.value(), &m.value, depth + 1)) return err;
      }
    }
    const char* end = nullptr;
    if (doc_.current_location().get(end) != simdjson::SUCCESS) end = inputEnd();
    out->raw = original(trimSpace(std::string_view(begin, end - begin)));
    return Error();
  }

  const std::string_view s_;
  // The padded copy simdjson parses.
  std::string buf_;
  simdjson::ondemand::parser parser_;
  simdjson::ondemand::document doc_;
};

// ---------------------------------------------------------------------------------------------
// The document records and their decoding from the reader's values.

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error typeError(const jsonValue& v, std::string_view field, std::string_view type) {
  const std::string what = v.kind == jsonValue::Kind::kNumber ? Sprintf("number %s", v.raw)
                                                              : std::string(kindName(v.kind));
  if (field.empty()) return Errorf("json: cannot unmarshal %s into value of type %s", what, type);
  return Errorf("json: cannot unmarshal %s into field %s of type %s", what, field, type);
}

// Each decoder below is given a value that is not null (null is handled by the caller: the
// field is left unset).

Error decodeString(const jsonValue& v, std::string_view field, std::string* out) {
  if (v.kind != jsonValue::Kind::kString) return typeError(v, field, "string");
  *out = v.str;
  return Error();
}

Error decodeBool(const jsonValue& v, std::string_view field, bool* out) {
  if (v.kind != jsonValue::Kind::kBool) return typeError(v, field, "bool");
  *out = v.boolean;
  return Error();
}

Error decodeInt64(const jsonValue& v, std::string_view field, int64_t* out) {
  if (v.kind != jsonValue::Kind::kNumber) return typeError(v, field, "int64");
  int64_t n = 0;
  const char* end = v.raw.data() + v.raw.size();
  auto [p, ec] = std::from_chars(v.raw.data(), end, n);
  if (ec != std::errc() || p != end) return typeError(v, field, "int64");
  *out = n;
  return Error();
}

Error decodeFloat64(const jsonValue& v, std::string_view field, double* out) {
  if (v.kind != jsonValue::Kind::kNumber) return typeError(v, field, "float64");
  // The literal has already passed the JSON number grammar, which strtod reads exactly
  // (the programs never change the C locale). Overflow is an error, underflow reads as zero.
  std::string lit(v.raw);
  errno = 0;
  double d = std::strtod(lit.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(d)) return typeError(v, field, "float64");
  *out = d;
  return Error();
}

template <typename T, typename F>
Error decodeArray(const jsonValue& v, std::string_view field, std::string_view type,
                  std::vector<T>* out, F&& elem) {
  if (v.kind != jsonValue::Kind::kArray) return typeError(v, field, type);
  out->clear();
  out->reserve(v.elems.size());
  for (const jsonValue& e : v.elems) {
    out->emplace_back();
    if (Error err = elem(e, &out->back())) return err;
  }
  return Error();
}

// Calls fn(name, value) for every member of an object. Null members are passed too: the
// decoders reset the field for them.
template <typename F>
Error decodeObject(const jsonValue& v, std::string_view field, std::string_view type, F&& fn) {
  if (v.kind != jsonValue::Kind::kObject) return typeError(v, field, type);
  for (const auto& [name, member] : v.members) {
    if (Error err = fn(name, member)) return err;
  }
  return Error();
}

bool isNull(const jsonValue& v) { return v.kind == jsonValue::Kind::kNull; }

// An optional field: null unsets it, anything else is decoded into it.
template <typename T, typename F>
Error decodeOptional(const jsonValue& v, std::optional<T>* out, F&& dec) {
  if (isNull(v)) {
    out->reset();
    return Error();
  }
  T tmp{};
  if (Error err = dec(v, &tmp)) return err;
  *out = std::move(tmp);
  return Error();
}

// A plain field: null resets it to its zero value.
template <typename T, typename F>
Error decodePlain(const jsonValue& v, T* out, F&& dec) {
  if (isNull(v)) {
    *out = T{};
    return Error();
  }
  T tmp{};
  if (Error err = dec(v, &tmp)) return err;
  *out = std::move(tmp);
  return Error();
}

// An entry of loadBalancingConfig: policy name -> raw config text. Like a map, a name given
// twice in one entry is one pair (the later value wins).
using loadBalancingConfig = std::map<std::string, std::string>;

struct jsonName {
  std::optional<std::string> Service;
  std::optional<std::string> Method;
};

struct jsonMC {
  std::optional<std::vector<jsonName>> Name;
  std::optional<bool> WaitForReady;
  std::optional<std::string> Timeout;
  std::optional<int64_t> MaxRequestMessageBytes;
  std::optional<int64_t> MaxResponseMessageBytes;
  std::optional<jsonRetryPolicy> RetryPolicy;
};

struct jsonSC {
  std::optional<std::string> LoadBalancingPolicy;
  std::optional<std::vector<loadBalancingConfig>> LoadBalancingConfig;
  std::optional<std::vector<jsonMC>> MethodConfig;
  std::optional<retryThrottlingPolicy> RetryThrottling;
  std::optional<healthCheckConfig> HealthCheckConfig;
};

Error decodeName(const jsonValue& v, jsonName* out) {
  if (isNull(v)) return Error();  // an element of null is the empty record
  return decodeObject(
      v, "MethodConfig.Name", "jsonName", [&](const std::string& n, const jsonValue& m) -> Error {
        auto str = [](std::string_view f) {
          return [f](const jsonValue& x, std::string* o) { return decodeString(x, f, o); };
        };
        if (sameName(n, "Service")) return decodeOptional(m, &out->Service, str("Name.Service"));
        if (sameName(n, "Method")) return decodeOptional(m, &out->Method, str("Name.Method"));
        return Error();
      });
}

Error decodeRetryPolicy(const jsonValue& v, jsonRetryPolicy* out) {
  return decodeObject(
      v, "MethodConfig.RetryPolicy", "jsonRetryPolicy",
      [&](const std::string& n, const jsonValue& m) -> Error {
        if (sameName(n, "MaxAttempts")) {
          return decodePlain(m, &out->MaxAttempts, [](const jsonValue& x, int64_t* o) {
            return decodeInt64(x, "RetryPolicy.MaxAttempts", o);
          });
        }
        if (sameName(n, "InitialBackoff")) {
          return decodePlain(m, &out->InitialBackoff, [](const jsonValue& x, std::string* o) {
            return decodeString(x, "RetryPolicy.InitialBackoff", o);
          });
        }
        if (sameName(n, "MaxBackoff")) {
          return decodePlain(m, &out->MaxBackoff, [](const jsonValue& x, std::string* o) {
            return decodeString(x, "RetryPolicy.MaxBackoff", o);
          });
        }
        if (sameName(n, "BackoffMultiplier")) {
          return decodePlain(m, &out->BackoffMultiplier, [](const jsonValue& x, double* o) {
            return decodeFloat64(x, "RetryPolicy.BackoffMultiplier", o);
          });
        }
        if (sameName(n, "RetryableStatusCodes")) {
          return decodePlain(
              m, &out->RetryableStatusCodes, [](const jsonValue& x, std::vector<codes::Code>* o) {
                return decodeArray(x, "RetryPolicy.RetryableStatusCodes", "[]codes.Code", o,
                                   [](const jsonValue& e, codes::Code* c) {
                                     // A code element of null leaves the element's zero value, OK.
                                     return codes::UnmarshalJSON(e.raw, c);
                                   });
              });
        }
        return Error();
      });
}

Error decodeMC(const jsonValue& v, jsonMC* out) {
  if (isNull(v)) return Error();  // an element of null is the empty record
  return decodeObject(
      v, "MethodConfig", "jsonMC", [&](const std::string& n, const jsonValue& m) -> Error {
        if (sameName(n, "Name")) {
          return decodeOptional(m, &out->Name, [](const jsonValue& x, std::vector<jsonName>* o) {
            return decodeArray(x, "MethodConfig.Name", "[]jsonName", o, decodeName);
          });
        }
        if (sameName(n, "WaitForReady")) {
          return decodeOptional(m, &out->WaitForReady, [](const jsonValue& x, bool* o) {
            return decodeBool(x, "MethodConfig.WaitForReady", o);
          });
        }
        if (sameName(n, "Timeout")) {
          return decodeOptional(m, &out->Timeout, [](const jsonValue& x, std::string* o) {
            return decodeString(x, "MethodConfig.Timeout", o);
          });
        }
        if (sameName(n, "MaxRequestMessageBytes")) {
          return decodeOptional(m, &out->MaxRequestMessageBytes,
                                [](const jsonValue& x, int64_t* o) {
                                  return decodeInt64(x, "MethodConfig.MaxRequestMessageBytes", o);
                                });
        }
        if (sameName(n, "MaxResponseMessageBytes")) {
          return decodeOptional(m, &out->MaxResponseMessageBytes,
                                [](const jsonValue& x, int64_t* o) {
                                  return decodeInt64(x, "MethodConfig.MaxResponseMessageBytes", o);
                                });
        }
        if (sameName(n, "RetryPolicy"))
          return decodeOptional(m, &out->RetryPolicy, decodeRetryPolicy);
        return Error();
      });
}

Error decodeLBEntry(const jsonValue& v, loadBalancingConfig* out) {
  if (isNull(v)) return Error();  // holds no pair
  return decodeObject(v, "LoadBalancingConfig", "map[string]json.RawMessage",
                      [&](const std::string& n, const jsonValue& m) -> Error {
                        (*out)[n] = std::string(m.raw);
                        return Error();
                      });
}

Error decodeSC(const jsonValue& v, jsonSC* out) {
  if (isNull(v)) return Error();  // a document of null sets nothing
  return decodeObject(v, "", "jsonSC", [&](const std::string& n, const jsonValue& m) -> Error {
    if (sameName(n, "LoadBalancingPolicy")) {
      return decodeOptional(m, &out->LoadBalancingPolicy, [](const jsonValue& x, std::string* o) {
        return decodeString(x, "LoadBalancingPolicy", o);
      });
    }
    if (sameName(n, "LoadBalancingConfig")) {
      return decodeOptional(m, &out->LoadBalancingConfig,
                            [](const jsonValue& x, std::vector<loadBalancingConfig>* o) {
                              return decodeArray(x, "LoadBalancingConfig", "[]loadBalancingConfig",
                                                 o, decodeLBEntry);
                            });
    }
    if (sameName(n, "MethodConfig")) {
      return decodeOptional(m, &out->MethodConfig, [](const jsonValue& x, std::vector<jsonMC>* o) {
        return decodeArray(x, "MethodConfig", "[]jsonMC", o, decodeMC);
      });
    }
    if (sameName(n, "RetryThrottling")) {
      return decodeOptional(
          m, &out->RetryThrottling, [](const jsonValue& x, retryThrottlingPolicy* o) {
            return decodeObject(
                x, "RetryThrottling", "retryThrottlingPolicy",
                [o](const std::string& k, const jsonValue& y) -> Error {
                  if (sameName(k, "MaxTokens")) {
                    return decodePlain(y, &o->MaxTokens, [](const jsonValue& z, double* d) {
                      return decodeFloat64(z, "RetryThrottling.MaxTokens", d);
                    });
                  }
                  if (sameName(k, "TokenRatio")) {
                    return decodePlain(y, &o->TokenRatio, [](const jsonValue& z, double* d) {
                      return decodeFloat64(z, "RetryThrottling.TokenRatio", d);
                    });
                  }
                  return Error();
                });
          });
    }
    if (sameName(n, "HealthCheckConfig")) {
      return decodeOptional(
          m, &out->HealthCheckConfig, [](const jsonValue& x, healthCheckConfig* o) {
            return decodeObject(
                x, "HealthCheckConfig", "healthCheckConfig",
                [o](const std::string& k, const jsonValue& y) -> Error {
                  if (sameName(k, "ServiceName")) {
                    return decodePlain(y, &o->ServiceName, [](const jsonValue& z, std::string* s) {
                      return decodeString(z, "HealthCheckConfig.ServiceName", s);
                    });
                  }
                  return Error();
                });
          });
    }
    return Error();
  });
}

// An entry as a map prints: map["name":"raw" ...], names in sorted order.
std::string entryText(const loadBalancingConfig& e) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, raw] : e) {
    if (!first) out += ' ';
    first = false;
    out += Quote(name);
    out += ':';
    out += Quote(raw);
  }
  out += ']';
  return out;
}

// A decimal integer with an optional sign that fits 32 bits.
std::pair<int32_t, Error> parseInt32(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, Errorf("parsing %q: invalid syntax", s)};
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {0, Errorf("parsing %q: invalid syntax", s)};
    // Saturate well above the 32-bit range; the range check follows.
    if (v <= (int64_t{1} << 40)) v = v * 10 + (c - '0');
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) {
    return {0, Errorf("parsing %q: value out of range", s)};
  }
  return {static_cast<int32_t>(v), Error()};
}

void warnUnmarshal(std::string_view js, const Error& err) {
  zarnlog::Warningf("zarn: parseServiceConfig error unmarshaling %s due to %v", js, err);
}

}  // namespace

std::string jsonRetryPolicy::String() const {
  std::string list = "[";
  for (size_t i = 0; i < RetryableStatusCodes.size(); ++i) {
    if (i > 0) list += ' ';
    list += codes::ToString(RetryableStatusCodes[i]);
  }
  list += ']';
  return Sprintf(
      "{MaxAttempts:%d InitialBackoff:%s MaxBackoff:%s BackoffMultiplier:%v "
      "RetryableStatusCodes:%s}",
      MaxAttempts, InitialBackoff, MaxBackoff, BackoffMultiplier, list);
}

std::pair<std::optional<std::chrono::nanoseconds>, Error> parseDuration(
    const std::optional<std::string>& s) {
  if (!s) return {std::nullopt, Error()};
  const std::string& text = *s;
  auto malformed = [&text]() { return Errorf("malformed duration %q", text); };
  if (text.empty() || text.back() != 's') return {std::nullopt, malformed()};
  std::string_view ss(text.data(), text.size() - 1);
  const size_t dot = ss.find('.');
  if (dot != std::string_view::npos && ss.find('.', dot + 1) != std::string_view::npos) {
    return {std::nullopt, malformed()};
  }
  std::string_view whole = ss.substr(0, dot);
  std::optional<std::string_view> frac;
  if (dot != std::string_view::npos) frac = ss.substr(dot + 1);

  int64_t d = 0;  // nanoseconds; both parts fit 32 bits, so no sum can overflow
  bool contributed = false;
  if (!whole.empty()) {
    auto [n, err] = parseInt32(whole);
    if (err) return {std::nullopt, Errorf("malformed duration %q: %v", text, err)};
    d = int64_t{n} * 1000000000;
    contributed = true;
  }
  if (frac && !frac->empty()) {
    if (frac->size() > 9) return {std::nullopt, malformed()};
    auto [n, err] = parseInt32(*frac);
    if (err) return {std::nullopt, Errorf("malformed duration %q: %v", text, err)};
    int64_t f = n;
    for (size_t i = frac->size(); i < 9; ++i) f *= 10;
    d += f;
    contributed = true;
  }
  if (!contributed) return {std::nullopt, malformed()};
  return {std::chrono::nanoseconds(d), Error()};
}

std::pair<std::optional<retryPolicy>, Error> convertRetryPolicy(
    const std::optional<jsonRetryPolicy>& jrp) {
  if (!jrp) return {std::nullopt, Error()};
  auto [ib, ibErr] = parseDuration(jrp->InitialBackoff);
  if (ibErr) return {std::nullopt, ibErr};
  auto [mb, mbErr] = parseDuration(jrp->MaxBackoff);
  if (mbErr) return {std::nullopt, mbErr};

  if (jrp->MaxAttempts <= 1 || *ib <= std::chrono::nanoseconds(0) ||
      *mb <= std::chrono::nanoseconds(0) || jrp->BackoffMultiplier <= 0 ||
      jrp->RetryableStatusCodes.empty()) {
    zarnlog::Warningf("zarn: ignoring retry policy %v due to illegal configuration", *jrp);
    return {std::nullopt, Error()};
  }
  retryPolicy rp;
  rp.maxAttempts = std::min<int64_t>(jrp->MaxAttempts, 5);
  rp.initialBackoff = *ib;
  rp.maxBackoff = *mb;
  rp.backoffMultiplier = jrp->BackoffMultiplier;
  rp.retryableStatusCodes.insert(jrp->RetryableStatusCodes.begin(),
                                 jrp->RetryableStatusCodes.end());
  return {rp, Error()};
}

std::pair<std::shared_ptr<const ServiceConfig>, Error> parseServiceConfig(std::string_view js) {
  if (js.empty()) return {nullptr, Error::New("no JSON service config provided")};

  jsonSC rsc;
  {
    jsonValue doc;
    Error err = jsonReader(js).parse(&doc);
    if (!err) err = decodeSC(doc, &rsc);
    if (err) {
      warnUnmarshal(js, err);
      return {nullptr, err};
    }
  }

  auto sc = std::make_shared<ServiceConfig>();
  sc->LB = rsc.LoadBalancingPolicy;
  sc->retryThrottling = rsc.RetryThrottling;
  sc->healthCheckConfig = rsc.HealthCheckConfig;
  sc->rawJSONString = std::string(js);

  if (rsc.LoadBalancingConfig) {
    for (size_t i = 0; i < rsc.LoadBalancingConfig->size(); ++i) {
      const loadBalancingConfig& entry = (*rsc.LoadBalancingConfig)[i];
      if (entry.size() != 1) {
        Error err = Errorf(
            "invalid loadBalancingConfig: entry %v does not contain exactly 1 policy/config "
            "pair: %s",
            i, entryText(entry));
        zarnlog::Warning(err.Text());
        return {nullptr, err};
      }
      const auto& [name, raw] = *entry.begin();
      std::shared_ptr<balancer::Builder> builder = balancer::Get(name);
      if (!builder) continue;
      lbConfig chosen;
      chosen.name = name;
      if (auto* parser = dynamic_cast<balancer::ConfigParser*>(builder.get())) {
        auto [cfg, perr] = parser->ParseConfig(raw);
        if (perr) {
          return {nullptr,
                  Errorf("error parsing loadBalancingConfig for policy %q: %v", name, perr)};
        }
        chosen.cfg = std::move(cfg);
      } else if (raw != "{}") {
        zarnlog::Warningf(
            "non-empty balancer configuration %q, but balancer does not implement ParseConfig",
            raw);
      }
      sc->lbConfig = std::move(chosen);
      break;
    }
  }

  if (!rsc.MethodConfig) return {sc, Error()};

  for (const jsonMC& m : *rsc.MethodConfig) {
    if (!m.Name) continue;
    auto [d, derr] = parseDuration(m.Timeout);
    if (derr) {
      warnUnmarshal(js, derr);
      return {nullptr, derr};
    }
    auto [rp, rerr] = convertRetryPolicy(m.RetryPolicy);
    if (rerr) {
      warnUnmarshal(js, rerr);
      return {nullptr, rerr};
    }
    MethodConfig mc;
    mc.WaitForReady = m.WaitForReady;
    mc.Timeout = d;
    mc.retryPolicy = rp;
    mc.MaxReqSize = m.MaxRequestMessageBytes;
    mc.MaxRespSize = m.MaxResponseMessageBytes;
    for (const jsonName& n : *m.Name) {
      if (!n.Service) continue;
      std::string path = "/" + *n.Service + "/";
      if (n.Method) path += *n.Method;
      sc->Methods[path] = mc;
    }
  }

  if (sc->retryThrottling) {
    const double mt = sc->retryThrottling->MaxTokens;
    const double tr = sc->retryThrottling->TokenRatio;
    // Written so that NaN, which no JSON literal gives, would be refused too.
    if (!(mt > 0 && mt <= 1000)) {
      return {nullptr,
              Errorf("invalid retry throttling config: maxTokens (%v) out of range (0, 1000]", mt)};
    }
    if (!(tr > 0)) {
      return {nullptr,
              Errorf("invalid retry throttling config: tokenRatio (%v) may not be negative", tr)};
    }
  }
  return {sc, Error()};
}

void installParseServiceConfigHook() {
  internal::ParseServiceConfig().Set(
      [](const std::string& js) -> std::pair<std::shared_ptr<const serviceconfig::Config>, Error> {
        auto [sc, err] = parseServiceConfig(js);
        return {sc, err};
      });
}

}  // namespace zarn
