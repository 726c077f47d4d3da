// SPDX-License-Identifier: Apache-2.0
// The one formatter for every quoted text of the system.
//
// Placeholders: %v a value in its natural text form (%+v the same; records print their own
// String()), %s a string as it is, %q a string in double quotes with backslash escapes (a list as
// its quoted elements in brackets), %d a decimal integer, %x/%X hexadecimal (of an integer, or of
// a string's bytes), %p an address in hexadecimal, %T the type's name, %f/%g/%e floats, %c a
// character, %% a percent sign. Widths, '-', '0' and precision work as usual for printf.
// Durations print compactly ("1.5s", "10ms", "1h2m0s"); an absent error prints "<nil>".
//
// A type takes part by offering a member `std::string String() const`, or a free
// `std::string ToString(const T&)` found by argument-dependent lookup; enums also print as their
// number under %d. `ZarnTypeName(const T*)` found the same way overrides the name %T prints.
//
// Thread safety: pure functions.
#ifndef ZARN_BASE_FORMAT_H_
#define ZARN_BASE_FORMAT_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "zarn/base/error.h"

namespace zarn {

// Compact duration text: "0s", "1.5s", "10ms", "2h45m0.5s", "-1µs".
std::string FormatDuration(std::chrono::nanoseconds d);
// Double-quoted with backslash escapes; invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);
// Demangled C++ type name (used by %T when a type names itself no other way).
std::string DemangledName(const std::type_info& ti);

template <typename T>
concept HasStringMember = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasToString = requires(const T& t) {
  { ToString(t) } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasTypeName = requires(const T* t) {
  { ZarnTypeName(t) } -> std::convertible_to<std::string>;
};

class FmtArg {
 public:
  enum class Kind { kNil, kString, kInt, kUint, kFloat, kBool, kPointer, kList, kText, kDuration };

  FmtArg(const char* s) : kind_(s ? Kind::kString : Kind::kNil), s_(s ? s : ""), type_("string") {}
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s), type_("string") {}
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s), type_("string") {}
  FmtArg(bool b) : kind_(Kind::kBool), u_(b), type_("bool") {}
  FmtArg(char c) : kind_(Kind::kInt), i_(static_cast<unsigned char>(c)), type_("uint8") {}
  FmtArg(double d) : kind_(Kind::kFloat), d_(d), type_("float64") {}
  FmtArg(float d) : kind_(Kind::kFloat), d_(d), type_("float32") {}
  FmtArg(std::nullptr_t) : kind_(Kind::kNil), type_("<nil>") {}
  FmtArg(const Error& e)
      : kind_(e ? Kind::kText : Kind::kNil), s_(e ? e.Text() : ""), type_(ErrTypeName(e)) {}
  FmtArg(const std::vector<std::string>& l) : kind_(Kind::kList), list_(l), type_("[]string") {}
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
        type_("time.Duration") {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      FmtArg(T v)
      : type_(IntTypeName<T>()) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }
  template <typename T>
  requires(!std::is_integral_v<T> && !std::is_floating_point_v<T> &&
           !std::is_convertible_v<const T&, std::string_view> &&
           (HasStringMember<T> || HasToString<T> || std::is_enum_v<T>)) FmtArg(const T& v)
      : kind_(Kind::kText), type_(NameOf<T>()) {
    if constexpr (HasStringMember<T>) {
      s_ = v.String();
    } else if constexpr (HasToString<T>) {
      s_ = ToString(v);
    } else {
      s_ = std::to_string(static_cast<long long>(v));
    }
    if constexpr (std::is_enum_v<T>) {
      has_int_ = true;
      i_ = static_cast<int64_t>(v);
    }
  }
  template <typename T>
  FmtArg(T* p)
      : kind_(p ? Kind::kPointer : Kind::kNil),
        u_(reinterpret_cast<uintptr_t>(p)),
        type_("*" + NameOf<std::remove_cv_t<T>>()) {}
  template <typename T>
  FmtArg(const std::shared_ptr<T>& p) : FmtArg(p.get()) {}

  Kind kind() const { return kind_; }
  // Renders one verb (flags, width and precision already parsed by Format).
  void Render(std::string& out, char verb, bool plus, bool minus, bool zero, int width,
              int prec) const;
  // Text as Sprint prints it; whether it counts as a string for Sprint's spacing.
  std::string Plain() const;
  bool IsString() const { return kind_ == Kind::kString; }
  const std::string& TypeName() const { return type_; }

 private:
  template <typename T>
  static std::string NameOf() {
    if constexpr (HasTypeName<T>) {
      return ZarnTypeName(static_cast<const T*>(nullptr));
    } else {
      return DemangledName(typeid(T));
    }
  }
  template <typename T>
  static const char* IntTypeName() {
    if constexpr (std::is_same_v<T, int8_t>) return "int8";
    if constexpr (std::is_same_v<T, int16_t>) return "int16";
    if constexpr (std::is_same_v<T, int>) return "int";
    if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
    if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
    if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
    if constexpr (std::is_signed_v<T>) return "int64";
    return "uint64";
  }
  static std::string ErrTypeName(const Error& e);

  Kind kind_ = Kind::kNil;
  std::string s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool has_int_ = false;
  std::vector<std::string> list_;
  std::string type_;
};

// printf-style formatting with the placeholders above. Missing arguments render as
// "%!v(MISSING)", surplus ones are appended as "%!(EXTRA type=value, ...)".
std::string Format(std::string_view fmt, std::initializer_list<FmtArg> args);
std::string FormatList(std::string_view fmt, const std::vector<FmtArg>& args);

template <typename... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  return Format(fmt, {FmtArg(a)...});
}

// Values' default forms joined, a blank between two neighbours of which neither is a string.
std::string SprintList(const std::vector<FmtArg>& args);
// Values' default forms with a blank between every two, and a final newline.
std::string SprintlnList(const std::vector<FmtArg>& args);

template <typename... A>
std::string Sprint(const A&... a) {
  return SprintList({FmtArg(a)...});
}
template <typename... A>
std::string Sprintln(const A&... a) {
  return SprintlnList({FmtArg(a)...});
}

// An error whose text is formatted ("fmt.Errorf" without wrapping).
template <typename... A>
Error Errorf(std::string_view fmt, const A&... a) {
  return Error::New(Sprintf(fmt, a...));
}

}  // namespace zarn

#endif  // ZARN_BASE_FORMAT_H_
