#include "store/system_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

namespace store {

// Each entry calls the C library's function of its own name (open's mode
// argument is variadic there, so no entry is the function itself).
// NOLINTBEGIN(bugprone-macro-parentheses): a parameter list, as in the struct
const SystemCalls realSystemCalls = {
#define TICKTRACK_REAL(name, result, parameters, arguments, on) \
  .name = [] parameters -> result { return ::name arguments; },
    TICKTRACK_SYSTEM_CALLS(TICKTRACK_REAL)
#undef TICKTRACK_REAL
};
// NOLINTEND(bugprone-macro-parentheses)

SystemCalls systemCalls = realSystemCalls;

}  // namespace store
