// gzip compression and bounded decompression.
#pragma once

#include <cstddef>

#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane {

extern const Error ErrGzipTooLarge;  // "gzip: decompressed data exceeds the limit"
extern const Error ErrGzipCorrupt;   // "gzip: invalid or truncated data"

inline constexpr int kGzipDefaultLevel = -1;

// One gzip member; level -1 is zlib's default, else 0 (store) to 9.
Result<Bytes> GzipCompress(ByteView data, int level = kGzipDefaultLevel);

// Decompresses every member of a gzip stream (concatenated members yield
// their contents one after the other). Fails with ErrGzipTooLarge as soon as
// the output would pass max_output bytes, and with ErrGzipCorrupt for bad
// headers, bad data, a wrong CRC or length, truncated input, an empty input
// or bytes after the last member that are not a member.
Result<Bytes> Gunzip(ByteView data, size_t max_output);

}  // namespace pelorvane
