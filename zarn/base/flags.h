// SPDX-License-Identifier: Apache-2.0
// FlagSet: a small command-line flag parser with the conventional semantics.
//
//   -name=value  --name=value  -name value    (string and integer flags)
//   -name  -name=true  -name=false            (boolean flags; a boolean never takes the next
//                                              argument as its value)
//   --                                         ends the flags
// Parsing stops at the first argument that is not a flag ("-" alone counts as an argument);
// what remains is Args(). "-help" and "-h" (unless defined) ask for the usage.
//
// Flags are registered before parsing; the pointers returned by registration stay valid, and
// hold the default until Parse sets them, for the life of the FlagSet. Registering a name twice
// is a programming error and ends the process.
//
// Thread safety: none; a FlagSet is filled and parsed by one thread (main) before others start.
#ifndef ZARN_BASE_FLAGS_H_
#define ZARN_BASE_FLAGS_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/base/error.h"

namespace zarn {

// Parse's result when the command line asked for help ("flag: help requested").
const Error& ErrHelp();

class FlagSet {
 public:
  // `program` names the program in the usage text.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  bool* Bool(std::string name, bool def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);
  // A signed 32-bit integer: decimal, or 0x/0o/0b-prefixed, with an optional sign.
  int* Int(std::string name, int def, std::string usage);

  // Parses args (without the program name) and sets the flags it names. Errors, in the words
  // the usage line prints: "flag provided but not defined: -%s", "bad flag syntax: %s",
  // "flag needs an argument: -%s", "invalid boolean value %q for -%s: parse error",
  // "invalid value %q for flag -%s: parse error" (or ": value out of range"); ErrHelp() for
  // -help/-h. Flags set before an error keep their new values.
  Error Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <program>:" and then, sorted by name, each flag as "  -name type" and its help text
  // on the following line(s), with "(default ...)" when the default is not the zero value.
  std::string Usage() const;

  // Parses argv[1..]; on any error, on help, and on a leftover argument when `allowArgs` is
  // false, writes the error (none for help) and the usage to standard error and exits with
  // status 2.
  void ParseOrExit(int argc, char** argv, bool allowArgs = false);

 private:
  enum class Kind { kBool, kString, kInt };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defText;  // default as text
    bool isZeroDefault;
    // Exactly one holds the value.
    std::unique_ptr<bool> b;
    std::unique_ptr<std::string> s;
    std::unique_ptr<int> i;
  };
  Flag& add(std::string name, Kind kind, std::string usage);
  // One flag from args_[*i]; advances *i. True in *done when flags end here.
  Error parseOne(const std::vector<std::string>& args, size_t* i, bool* done);

  const std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

// Parses a boolean as the flags do: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBool(std::string_view s, bool* out);
// Parses a signed integer as Int flags do; false when malformed, *overflow set when the number
// is well-formed but outside [min, max].
bool ParseInt(std::string_view s, int64_t min, int64_t max, int64_t* out, bool* overflow);

}  // namespace zarn

#endif  // ZARN_BASE_FLAGS_H_
