// Instants for tests, as the data file holds them: a wall-clock reading and
// its offset, no monotonic one.
#pragma once

#include <cstdint>

#include "instant.h"

inline Instant instantAt(std::int64_t seconds, std::int32_t nanos = 0, std::int32_t offset = 0) {
  Instant i;
  i.wallSeconds = seconds;
  i.wallNanos = nanos;
  i.offsetSeconds = offset;
  return i;
}
