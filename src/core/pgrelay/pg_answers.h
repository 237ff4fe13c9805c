// Reading what the database server sends back, apart from the client
// library: integer values in binary form and the texts of server errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane::core {

// A binary integer value of type int2, int4 or int8 (by its type oid) read
// into 64 bits; any other type, form or length fails.
Result<int64_t> decodePGInt(uint32_t typeOid, int format, ByteView value);

// A server text as one line of at most 512 bytes: line breaks, tabs and
// other control characters become single spaces, a cut never splits a
// UTF-8 sequence.
std::string pgServerText(std::string_view s);

// The error of one failed statement from the fields the server sent (each
// may be null): "SEVERITY: primary" (or the whole message when the primary
// text is missing), one line of at most 512 bytes, wrapping the class of a
// well-formed SQLSTATE.
Error pgServerError(const char* severity, const char* primary, const char* code, const char* whole);

// Five digits or capital letters.
bool validPGStateCode(std::string_view code);

}  // namespace pelorvane::core
