#pragma once
// A value, or the error that kept it from being made: what a function hands
// back when it has something to give (a parsed duration, a rendered page, an
// open watcher). A function that only succeeds or fails returns utils::Error.
//
// Our own rather than Boost 1.81's system::result: that one is not
// [[nodiscard]], has no value_or, and copies the error on every error().
// Thread-safety: that of the value it holds.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "utils/error.h"

namespace utils {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "a bare utils::Error already tells success from failure");
  static_assert(!std::is_reference_v<T>);

 public:
  // From a value, or from what a T is made of (a string from a literal);
  // explicit where T's own constructor is.
  template <typename U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error>) explicit(!std::is_convertible_v<U&&, T>) Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  // From a failure. An empty error would make a result that neither holds a
  // value nor says why.
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) { assert(std::get<1>(state_)); }

  // True when it holds a value.
  explicit operator bool() const { return state_.index() == 0; }

  // The value. Reading it from a failed result is a bug: std::bad_variant_access.
  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }

  // Why there is no value; an empty error when there is one, as a function
  // returning a bare Error would say.
  const Error& error() const {
    static const Error none;
    return state_.index() == 1 ? *std::get_if<1>(&state_) : none;
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return *this ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return *this ? std::move(*std::get_if<0>(&state_)) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> state_;
};

}  // namespace utils
