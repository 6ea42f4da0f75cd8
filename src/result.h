// What a fallible routine returns: an error text, empty on success, and the
// value where there is one. [[nodiscard]], so an error cannot be dropped
// unseen: ignoring one is a warning, and an error with TICKTRACK_WERROR.
//
// Made by name, so that which side a result holds reads at the return:
// success(value) (or success() for Result<>), and failure(text), which
// becomes a failed Result of any type.
#pragma once

#include <string>
#include <utility>

template <typename T = void>
struct [[nodiscard]] Result {
  T value{};
  std::string error;  // empty on success; then value holds the result

  bool ok() const { return error.empty(); }
};

template <>
struct [[nodiscard]] Result<void> {
  std::string error;  // empty on success

  bool ok() const { return error.empty(); }
};

// A failure's text, on its way to a Result of whatever type the routine
// returns. The text must not be empty.
struct [[nodiscard]] Failure {
  std::string error;

  template <typename T>
  operator Result<T>() && {  // NOLINT(google-explicit-constructor): the point of it
    Result<T> r;
    r.error = std::move(error);
    return r;
  }
};

inline Failure failure(std::string text) { return Failure{std::move(text)}; }

template <typename T>
Result<T> success(T value) {
  return Result<T>{std::move(value), ""};
}

inline Result<> success() { return {}; }
