// A buffer of n bytes with a fixed pattern that compresses badly.
#pragma once

#include "base/encoding.h"

namespace pelorvane {

inline Bytes BenchBuffer(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  return b;
}

}  // namespace pelorvane
