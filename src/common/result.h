// The one error shape outside the Asio layer: an operation gives its value or
// one plain text that says what failed (no code). Texts meant for the user
// pass to the page unchanged; a step that wraps a cause puts a short prefix
// before the cause's text (see `Result::context`).
//
// A failure that a face words in its own language instead is a value of its
// own type (`Result<T, E>`): what failed and the values to say it with.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvane {

// A failure's text. Made with `fail(...)` so a return reads as what it is.
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T, class E = Failure>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E f) : v_(std::in_place_index<1>, std::move(f)) {}          // NOLINT: implicit on purpose

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Only when !ok(): the failure's text; a failure of its own type, itself.
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Failure>) {
      return (std::get<1>(v_).text);
    } else {
      return (std::get<1>(v_));
    }
  }

  // The value, or `fallback` on failure.
  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // The failure with `prefix` before its text ("dial: " + cause).
  Failure context(const std::string& prefix) const
    requires std::is_same_v<E, Failure>
  {
    return Failure{prefix + error()};
  }

 private:
  std::variant<T, E> v_;
};

// An operation with no value: success, or one text.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : failed_(true), text_(std::move(f.text)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return text_; }
  Failure context(const std::string& prefix) const { return Failure{prefix + text_}; }

 private:
  bool failed_ = false;
  std::string text_;
};

}  // namespace orvane
