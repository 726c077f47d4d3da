// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "zarn/base/fatal.h"
#include "zarn/base/format.h"

namespace zarn {

// Turns a command line into typed values that callers read through pointers handed out at
// registration. Registration stores one entry per name in an ordered map, with its default already
// in place, so it has to come before Parse. Parse sends the arguments through a helper that shares
// its index and reports where the flags end; the rest becomes the leftover list. The two free
// functions convert text, and their failures are worded into Error values, which ParseOrExit
// prints before it exits.
const Error& ErrHelp() {
  // Allocated once and never freed, so the reference stays usable while other statics are
  // destroyed at exit.
  static const Error* const e = new Error(Error::New("flag: help requested").Lasting());
  return *e;
}

bool ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  // *out is untouched here, so a rejected value leaves the caller's old one in place.
  return false;
}

// The range must include zero, since a number is compared with the bound on its own side of zero
// alone. *out is written only when the result is true and *overflow is false, so callers test
// both.
bool ParseInt(std::string_view s, int64_t min, int64_t max, int64_t* out, bool* overflow) {
  *overflow = false;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" is too short for a prefix, stays decimal and fails on the x. "0777" has no base
  // letter and reads as 777.
  if (s.size() > 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return false;
  // Accumulate the magnitude in unsigned 64 bits, saturating: a huge number is out of range,
  // not malformed.
  uint64_t mag = 0;
  bool big = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Dividing tells whether mag * base + d would pass the 64-bit maximum without computing it.
    // The loop goes on after that, so a bad digit further along still makes the text malformed.
    if (mag > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base) {
      big = true;
    } else {
      mag = mag * base + static_cast<uint64_t>(d);
    }
  }
  // For min = -2147483648 this negates -2147483647 and adds 1 as unsigned, giving 2147483648.
  // Negating min itself would overflow for the lowest int64_t.
  const uint64_t limit = neg ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  if (big || mag > limit) {
    *overflow = true;
    return true;
  }
  *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// The refused names are ones parseOne could not match, as it strips dashes and splits at '='. The
// returned reference survives later registrations because std::map nodes do not move.
FlagSet::Flag& FlagSet::add(std::string name, Kind kind, std::string usage) {
  if (name.empty() || name.front() == '-' || name.find('=') != std::string::npos) {
    FatalExit("flag: bad flag name " + Quote(name));
  }
  if (flags_.count(name) != 0) FatalExit(program_ + " flag redefined: " + name);
  Flag& f = flags_[std::move(name)];
  f.kind = kind;
  f.usage = std::move(usage);
  return f;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = add(std::move(name), Kind::kBool, std::move(usage));
  f.b = std::make_unique<bool>(def);
  f.defText = def ? "true" : "false";
  f.isZeroDefault = !def;
  return f.b.get();
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = add(std::move(name), Kind::kString, std::move(usage));
  // The text and the zero test are taken before def is moved from.
  f.defText = Quote(def);
  f.isZeroDefault = def.empty();
  f.s = std::make_unique<std::string>(std::move(def));
  return f.s.get();
}

int* FlagSet::Int(std::string name, int def, std::string usage) {
  Flag& f = add(std::move(name), Kind::kInt, std::move(usage));
  f.i = std::make_unique<int>(def);
  f.defText = std::to_string(def);
  f.isZeroDefault = def == 0;
  return f.i.get();
}

Error FlagSet::parseOne(const std::vector<std::string>& args, size_t* i, bool* done) {
  const std::string& arg = args[*i];
  if (arg.size() < 2 || arg[0] != '-') {
    *done = true;  // the first argument that is not a flag ("-" included)
    return Error();
  }
  size_t minuses = 1;
  if (arg[1] == '-') {
    minuses = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++*i;
      *done = true;
      return Error();
    }
  }
  std::string_view name = std::string_view(arg).substr(minuses);
  if (name.empty() || name.front() == '-' || name.front() == '=') {
    return Error::New("bad flag syntax: " + arg);
  }
  // Stepping past the flag now makes args[*i] the candidate value below.
  ++*i;
  bool hasValue = false;
  std::string_view value;
  // The first '=' splits, so -server_host=a=b yields "a=b", and -server_host= counts as having an
  // empty value.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    hasValue = true;
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") return ErrHelp();
    return Error::New("flag provided but not defined: -" + std::string(name));
  }
  Flag& f = it->second;
  if (f.kind == Kind::kBool) {
    if (!hasValue) {
      *f.b = true;
      return Error();
    }
    bool v;
    if (!ParseBool(value, &v)) {
      return Error::New(Sprintf("invalid boolean value %q for -%s: parse error", value, name));
    }
    *f.b = v;
    return Error();
  }
  if (!hasValue) {
    if (*i >= args.size()) return Error::New("flag needs an argument: -" + std::string(name));
    // Taken whatever it looks like, even with a leading dash.
    value = args[*i];
    ++*i;
  }
  if (f.kind == Kind::kString) {
    *f.s = std::string(value);
    return Error();
  }
  int64_t v = 0;
  bool overflow = false;
  if (!ParseInt(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &v,
                &overflow)) {
    return Error::New(Sprintf("invalid value %q for flag -%s: parse error", value, name));
  }
  if (overflow) {
    return Error::New(Sprintf("invalid value %q for flag -%s: value out of range", value, name));
  }
  *f.i = static_cast<int>(v);
  return Error();
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Cleared first, so a failed Parse leaves no leftovers from an earlier call.
  args_.clear();
  size_t i = 0;
  bool done = false;
  // Each pass advances i, sets done or returns an error, so the loop ends.
  while (i < args.size() && !done) {
    if (Error err = parseOne(args, &i, &done)) return err;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::kString) out += " string";
    if (f.kind == Kind::kInt) out += " int";
    out += "\n    \t";
    for (char c : f.usage) {
      out += c;
      // Indents the continuation lines of multi-line help like the first.
      if (c == '\n') out += "    \t";
    }
    if (!f.isZeroDefault) out += " (default " + f.defText + ")";
    out += '\n';
  }
  return out;
}

void FlagSet::ParseOrExit(int argc, char** argv, bool allowArgs) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name; an argc of 0 gives an empty list.
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  Error err = Parse(args);
  if (!err && !allowArgs && !args_.empty()) {
    // A stray word usually means a boolean given a separate value ("-use_tls true"), which
    // would silently end the flags there; refuse it instead.
    err = Error::New("unexpected argument " + Quote(args_.front()));
  }
  if (!err) return;
  std::string text = err == ErrHelp() ? "" : err.Text() + "\n";
  text += Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

}  // namespace zarn
