// SPDX-License-Identifier: Apache-2.0
#include "zarn/service_config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "zarn/balancer/balancer.h"
#include "zarn/base/format.h"
#include "zarn/internal/internal.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn {
namespace {

// ---------------------------------------------------------------------------------------------
// A small order-preserving JSON reader. The service config needs what general JSON libraries
// hide: every member in document order (duplicates included, so the later one can win), the raw
// text of a value (a policy's config is handed on, and compared with "{}", exactly as written)
// and the literal of a number (so that an integer field can refuse "1.0"). The whole document is
// checked, ignored members included.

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
  explicit jsonReader(std::string_view s) : s_(s) {}

  Error parse(jsonValue* out) {
    skipSpace();
    if (Error err = value(out, 0)) return err;
    skipSpace();
    if (pos_ < s_.size()) return invalid("after top-level value");
    return Error();
  }

 private:
  // Deep enough for any real config, shallow enough for a thread's stack.
  static constexpr int kMaxDepth = 1000;

  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  static std::string charText(char c) {
    if (c == '\'') return "'\\''";
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return Sprintf("'\\x%02x'", static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
    return std::string("'") + c + "'";
  }

  Error invalid(std::string_view context) const {
    if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
    return Errorf("invalid character %s %s (offset %d)", charText(s_[pos_]), context, pos_);
  }

  // Consumes word; on a mismatch pos_ is left at the first byte that differs.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (pos_ >= s_.size() || s_[pos_] != c) return false;
      ++pos_;
    }
    return true;
  }

  Error value(jsonValue* out, int depth) {
    if (depth > kMaxDepth) return Errorf("exceeded max depth %d", kMaxDepth);
    if (pos_ >= s_.size()) return invalid("looking for beginning of value");
    const size_t begin = pos_;
    Error err;
    switch (s_[pos_]) {
      case '{':
        out->kind = jsonValue::Kind::kObject;
        err = object(out, depth);
        break;
      case '[':
        out->kind = jsonValue::Kind::kArray;
        err = array(out, depth);
        break;
      case '"':
        out->kind = jsonValue::Kind::kString;
        err = string(&out->str);
        break;
      case 't':
        out->kind = jsonValue::Kind::kBool;
        out->boolean = true;
        if (!literal("true")) err = invalid("in literal true");
        break;
      case 'f':
        out->kind = jsonValue::Kind::kBool;
        if (!literal("false")) err = invalid("in literal false");
        break;
      case 'n':
        out->kind = jsonValue::Kind::kNull;
        if (!literal("null")) err = invalid("in literal null");
        break;
      default:
        out->kind = jsonValue::Kind::kNumber;
        err = number();
        break;
    }
    if (err) return err;
    out->raw = s_.substr(begin, pos_ - begin);
    return Error();
  }

  // Points pos_ at the first byte that is not a digit.
  size_t digits() {
    size_t n = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      ++pos_;
      ++n;
    }
    return n;
  }

  Error number() {
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return invalid("in numeric literal");
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      digits();
    } else {
      return invalid(pos_ > 0 && s_[pos_ - 1] == '-' ? "in numeric literal"
                                                     : "looking for beginning of value");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return invalid("after decimal point in numeric literal");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return invalid("in exponent of numeric literal");
    }
    return Error();
  }

  static void appendUTF8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Four hex digits at pos_, or -1.
  int32_t hex4() {
    if (s_.size() - pos_ < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  // Length of the valid UTF-8 sequence at pos_, or 0.
  size_t utf8Len() const {
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data()) + pos_;
    const size_t left = s_.size() - pos_;
    auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    if (p[0] >= 0xC2 && p[0] <= 0xDF) return cont(1) ? 2 : 0;
    if (p[0] >= 0xE0 && p[0] <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (p[0] == 0xE0 && p[1] < 0xA0) return 0;   // overlong
      if (p[0] == 0xED && p[1] >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (p[0] >= 0xF0 && p[0] <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (p[0] == 0xF0 && p[1] < 0x90) return 0;   // overlong
      if (p[0] == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
      return 4;
    }
    return 0;
  }

  // Decodes the string at pos_ (which holds the opening quote). Invalid UTF-8 and unpaired
  // surrogate escapes become U+FFFD, as lenient JSON readers do; control bytes are refused.
  Error string(std::string* out) {
    ++pos_;
    out->clear();
    while (true) {
      if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Error();
      }
      if (c < 0x20) return invalid("in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Error::New("unexpected end of JSON input");
        const char e = s_[pos_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out->push_back(e);
            break;
          case 'b':
            out->push_back('\b');
            break;
          case 'f':
            out->push_back('\f');
            break;
          case 'n':
            out->push_back('\n');
            break;
          case 'r':
            out->push_back('\r');
            break;
          case 't':
            out->push_back('\t');
            break;
          case 'u': {
            int32_t cp = hex4();
            if (cp < 0) return invalid("in \\u hexadecimal character escape");
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate is only a character together with the low one after it.
              const size_t save = pos_;
              int32_t lo = -1;
              if (s_.substr(pos_, 2) == "\\u") {
                pos_ += 2;
                lo = hex4();
                if (lo < 0) return invalid("in \\u hexadecimal character escape");
              }
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                cp = 0xFFFD;
                pos_ = save;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            appendUTF8(out, static_cast<uint32_t>(cp));
            break;
          }
          default:
            --pos_;
            return invalid("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      const size_t n = utf8Len();
      if (n == 0) {
        appendUTF8(out, 0xFFFD);
        ++pos_;
      } else {
        out->append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  Error array(jsonValue* out, int depth) {
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Error();
    }
    while (true) {
      skipSpace();
      out->elems.emplace_back();
      if (Error err = value(&out->elems.back(), depth + 1)) return err;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return Error();
      }
      return invalid("after array element");
    }
  }

  Error object(jsonValue* out, int depth) {
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Error();
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return invalid("looking for beginning of object key string");
      }
      std::string key;
      if (Error err = string(&key)) return err;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return invalid("after object key");
      ++pos_;
      skipSpace();
      out->members.push_back(jsonMember{std::move(key), jsonValue()});
      if (Error err = value(&out->members.back().value, depth + 1)) return err;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return Error();
      }
      return invalid("after object key:value pair");
    }
  }

  const std::string_view s_;
  size_t pos_ = 0;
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
