// What a fallible routine returns: an error text, empty on success, and the
// value where there is one. [[nodiscard]], so an error cannot be dropped
// unseen: ignoring one is a warning, and an error with TICKTRACK_WERROR.
#pragma once

#include <string>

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
