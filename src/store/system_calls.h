// The system calls the store makes, in one table that a test can replace:
// every file operation of the data file, its journal, its lock and the turn
// to commit goes through systemCalls, so that a test can fail any one call
// with any errno in process and see what the store then does. The calls
// are listed once, in system_call_list.h.
#pragma once

#include "store/system_call_list.h"

namespace store {

// The list's parameters are a parameter list and its result a type, which
// parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
struct SystemCalls {
#define TICKTRACK_ENTRY(name, result, parameters, arguments, on) result(*name) parameters;
  TICKTRACK_SYSTEM_CALLS(TICKTRACK_ENTRY)
#undef TICKTRACK_ENTRY
};
// NOLINTEND(bugprone-macro-parentheses)

// The calls of the running system.
extern const SystemCalls realSystemCalls;

// The table the store calls through: realSystemCalls unless a test put
// another in its place.
extern SystemCalls systemCalls;

}  // namespace store
