#pragma once

#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane::base {

// A value as messages use it: its default text, and whether it is itself a
// text (joining puts a blank only between two neighbouring non-text values).
// Types other than texts and errors take part by offering a free function
// `std::string defaultText(const T&)` found by argument-dependent lookup.
class Value {
 public:
  Value(std::string_view text) : text_(text), isText_(true) {}
  Value(const std::string& text) : text_(text), isText_(true) {}
  Value(const char* text) : text_(text), isText_(true) {}
  Value(const Error& err) : text_(err.text()), isText_(false) {}
  template <class T>
  requires requires(const T& v) {
    { defaultText(v) } -> std::convertible_to<std::string>;
  }
  Value(const T& v) : text_(defaultText(v)), isText_(false) {}

  const std::string& text() const noexcept { return text_; }
  bool isText() const noexcept { return isText_; }

 private:
  std::string text_;
  bool isText_;
};

// The default texts of the values in order, with one blank between two
// neighbouring values only when neither is a text.
std::string join(std::span<const Value> values);
inline std::string join(std::initializer_list<Value> values) {
  return join(std::span<const Value>(values.begin(), values.size()));
}

// printf-style formatting: each "%v" (or "%s") takes the default text of the
// next value, "%%" is a percent sign. A verb without a value gives
// "%!v(MISSING)"; values left over are appended as "%!(EXTRA ...)".
std::string format(std::string_view fmt, std::span<const Value> values);
inline std::string format(std::string_view fmt, std::initializer_list<Value> values) {
  return format(fmt, std::span<const Value>(values.begin(), values.size()));
}
template <class... Args>
std::string sprintf(std::string_view fmt, const Args&... args) {
  return format(fmt, {Value(args)...});
}

}  // namespace corvane::base
