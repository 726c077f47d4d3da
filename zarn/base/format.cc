// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace zarn {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or -1 with length 1 for an
// invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t r;
  // Smallest rune that needs n bytes. A lower result is an overlong spelling and is refused below:
  // c0 80 decodes to 0, which is under 0x80.
  int32_t min;
  if ((c & 0xe0) == 0xc0) {
    n = 2, r = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, r = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of s counts as one bad byte, so the caller can try again at the
  // next one.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xc0) != 0x80) return {-1, 1};
    r = (r << 6) | (cc & 0x3f);
  }
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return {-1, 1};
  return {r, n};
}

void AppendHexByte(std::string& out, const char* prefix, unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  out += buf;
}

// Width counts bytes, and a body that already fills it is never cut. minus wins over zero. With
// zero set, "-5" in width 4 becomes "-005".
void Pad(std::string& out, std::string_view body, bool minus, bool zero, int width) {
  int pad = width - static_cast<int>(body.size());
  if (pad <= 0) {
    out.append(body);
    return;
  }
  if (minus) {
    out.append(body);
    out.append(pad, ' ');
  } else if (zero) {
    // Zero padding goes after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(pad, '0');
    out.append(body.substr(sign));
  } else {
    out.append(pad, ' ');
    out.append(body);
  }
}

// For v, and for g without a precision, to_chars gives the shortest text that reads back as the
// same double. The rest goes through snprintf, with 6 as the default precision.
std::string FloatText(double d, char verb, int prec) {
  char buf[64];
  if (verb == 'v' || (verb == 'g' && prec < 0)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
  }
  // Spells "%.*f" for the verb f, with prec filling the star. The verb goes to snprintf unchecked,
  // so callers must pass a floating-point one, as Render does.
  char f[8] = {'%', '.', '*', verb, 0};
  std::snprintf(buf, sizeof buf, f, prec < 0 ? 6 : prec, d);
  return buf;
}

std::string HexOf(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* digits = upper ? up : lo;
  std::string out;
  out.reserve(s.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not become negative indexes.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// The size picks the unit: 1500 ns gives 1.5 with the microsecond suffix, and 90.5 seconds gives
// "1m30.5s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating as unsigned also works for the lowest int64_t, where signed negation would overflow.
  uint64_t u = neg ? -static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  // Writes u/10^digits with a trimmed fraction of `digits` digits.
  auto frac = [](uint64_t x, int digits) {
    uint64_t pow = 1;
    for (int i = 0; i < digits; ++i) pow *= 10;
    std::string s = std::to_string(x / pow);
    uint64_t rem = x % pow;
    if (rem != 0) {
      std::string f = std::to_string(rem);
      // Puts back the leading zeros to_string drops: 1050 with 3 digits leaves 50, padded to "050"
      // and trimmed to "05", giving "1.05".
      f.insert(0, digits - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = frac(u, 3) + "\xc2\xb5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    // Rejoins seconds and nanoseconds so that frac prints one number: 30 and 500000000 give
    // "30.5".
    std::string sec = frac(s * 1000000000ULL + nanos, 9) + "s";
    // Once there are hours the minutes are printed even when zero, as in "1h0m0s".
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

// Goes rune by rune, so valid multi-byte text is copied whole while control characters and invalid
// bytes become escapes.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      AppendHexByte(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      // One byte only, so valid text right after a bad byte is still decoded.
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7f) {
          AppendHexByte(out, "\\x", r, 2);
        } else if (r >= 0x80 && r < 0xa0) {
          AppendHexByte(out, "\\u", r, 4);
        } else if (r == 0xfeff || r == 0x2028 || r == 0x2029 || (r >= 0xfff9 && r <= 0xfffb)) {
          // Valid runes that are escaped all the same; none is above 0xffff, so four digits are
          // enough.
          AppendHexByte(out, "\\u", r, 4);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string DemangledName(const std::type_info& ti) {
  int status = 0;
  // The demangler allocates its result with malloc, so it is copied into out before the free. On
  // failure the raw name is used, and free accepts the null pointer.
  char* p = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && p) ? p : ti.name();
  std::free(p);
  return out;
}

std::string FmtArg::ErrTypeName(const Error& e) {
  // Answered first, so the rep is dereferenced only when there is an error.
  if (!e) return "<nil>";
  const ErrorRep& rep = *e.rep();
  return "*" + DemangledName(typeid(rep));
}

// Every kind accepts the verb v, so when bad() calls this from inside Render the recursion stops
// after one level. A new kind must accept v too.
std::string FmtArg::Plain() const {
  std::string out;
  Render(out, 'v', false, false, false, 0, -1);
  return out;
}

// Builds the text in body and pads it once at the end. A verb the kind does not take is reported
// in the output: %t with the integer 5 gives "%!t(", the type name and "=5)".
void FmtArg::Render(std::string& out, char verb, bool plus, bool minus, bool zero, int width,
                    int prec) const {
  (void)plus;
  std::string body;
  auto bad = [&] {
    body = "%!";
    body += verb;
    body += "(" + type_ + "=" + Plain() + ")";
  };
  if (verb == 'T') {
    Pad(out, type_, minus, false, width);
    return;
  }
  switch (kind_) {
    case Kind::kNil:
      if (verb == 'p') {
        body = "0x0";
      } else {
        body = "<nil>";
      }
      break;
    case Kind::kString:
    case Kind::kText:
      if (verb == 'v' || verb == 's') {
        // Precision cuts text by bytes, so %.3s of "abcdef" is "abc"; a negative prec means none
        // was given.
        body = prec >= 0 && static_cast<size_t>(prec) < s_.size() ? s_.substr(0, prec) : s_;
      } else if (verb == 'q') {
        body = Quote(s_);
      } else if (verb == 'x' || verb == 'X') {
        body = HexOf(s_, verb == 'X');
      } else if (verb == 'd' && has_int_) {
        // Text can carry a number as well, and %d prints that instead.
        body = std::to_string(i_);
      } else {
        bad();
      }
      break;
    case Kind::kInt:
    case Kind::kUint: {
      bool neg = kind_ == Kind::kInt && i_ < 0;
      // Sign and magnitude are kept apart, so %x of -255 prints "-ff" and not its two's
      // complement.
      uint64_t mag = kind_ == Kind::kInt ? (neg ? -static_cast<uint64_t>(i_) : i_) : u_;
      char buf[40];
      if (verb == 'v' || verb == 'd') {
        std::snprintf(buf, sizeof buf, "%s%" PRIu64, neg ? "-" : "", mag);
        body = buf;
      } else if (verb == 'x' || verb == 'X') {
        std::snprintf(buf, sizeof buf, verb == 'x' ? "%s%" PRIx64 : "%s%" PRIX64, neg ? "-" : "",
                      mag);
        body = buf;
      } else if (verb == 'c') {
        body = std::string(1, static_cast<char>(mag));
      } else if (verb == 'q') {
        body = "'" + std::string(1, static_cast<char>(mag)) + "'";
      } else if (verb == 'f' || verb == 'g' || verb == 'e') {
        bad();
      } else {
        bad();
      }
      break;
    }
    case Kind::kFloat:
      if (verb == 'v' || verb == 'f' || verb == 'g' || verb == 'e' || verb == 'F') {
        body = FloatText(d_, verb == 'F' ? 'f' : verb, prec);
      } else {
        bad();
      }
      break;
    case Kind::kBool:
      if (verb == 'v' || verb == 't') {
        body = u_ ? "true" : "false";
      } else {
        bad();
      }
      break;
    case Kind::kPointer: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, static_cast<uintptr_t>(u_));
      body = buf;
      break;
    }
    case Kind::kList:
      body = "[";
      for (size_t i = 0; i < list_.size(); ++i) {
        if (i) body += ' ';
        body += verb == 'q' ? Quote(list_[i]) : list_[i];
      }
      body += "]";
      break;
    case Kind::kDuration:
      if (verb == 'd') {
        body = std::to_string(i_);
      } else if (verb == 'v' || verb == 's') {
        body = FormatDuration(std::chrono::nanoseconds(i_));
      } else {
        bad();
      }
      break;
  }
  // A kString is padded with spaces even under the 0 flag.
  Pad(out, body, minus, zero && kind_ != Kind::kString, width);
}

// Copies plain text and reads each directive as flags, width, precision and verb, then renders the
// next argument. Mistakes are written into the result instead of being returned: "%d" with no
// argument gives "%!d(MISSING)".
std::string FormatList(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false, minus = false, zero = false, sharp = false, space = false;
    // The first character that is not a flag ends the run, so in %05d the 0 is a flag and the 5 is
    // the width.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '+')
        plus = true;
      else if (f == '-')
        minus = true;
      else if (f == '0')
        zero = true;
      else if (f == '#')
        sharp = true;
      else if (f == ' ')
        space = true;
      else
        break;
    }
    (void)sharp;
    (void)space;
    int width = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = width * 10 + (fmt[i++] - '0');
    // -1 stands for no precision; a dot without digits means 0.
    int prec = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      prec = 0;
      ++i;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') prec = prec * 10 + (fmt[i++] - '0');
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    // Tested before the argument check, since %% takes no argument and must work when none is
    // left.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    args[argi++].Render(out, verb, plus, minus, zero, width, prec);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k != argi) out += ", ";
      out += args[k].TypeName() + "=" + args[k].Plain();
    }
    out += ")";
  }
  return out;
}

std::string Format(std::string_view fmt, std::initializer_list<FmtArg> args) {
  return FormatList(fmt, std::vector<FmtArg>(args));
}

// A space separates two neighbours only when neither is a string: 1, 2, "a", 3 gives "1 2a3".
std::string SprintList(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !args[i - 1].IsString() && !args[i].IsString()) out += ' ';
    out += args[i].Plain();
  }
  return out;
}

// Separates all neighbours, strings included; an empty list gives just the newline.
std::string SprintlnList(const std::vector<FmtArg>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i].Plain();
  }
  out += '\n';
  return out;
}

}  // namespace zarn
