// UUIDs: random version 4 generation, parsing and the canonical text form
// (36 characters, lowercase hexadecimal in groups 8-4-4-4-12).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane {

class UUID {
 public:
  using Raw = std::array<uint8_t, 16>;

  UUID() = default;  // the all-zero (nil) UUID
  explicit UUID(const Raw& bytes) : bytes_(bytes) {}

  // A random version 4 UUID of the RFC 4122 variant; fails only when the
  // random source does.
  static Result<UUID> NewV4();
  // The canonical 8-4-4-4-12 form only; hex digits in either case.
  static Result<UUID> Parse(std::string_view text);
  // Also accepts 32 hex digits without hyphens, the canonical form in
  // braces, and the "urn:uuid:" prefix.
  static Result<UUID> ParseAnyForm(std::string_view text);

  // Lowercase canonical form.
  std::string String() const;
  const Raw& bytes() const { return bytes_; }
  int Version() const { return bytes_[6] >> 4; }
  // Variant bits 10.
  bool IsRFC4122() const { return (bytes_[8] & 0xc0) == 0x80; }
  bool IsV4() const { return Version() == 4 && IsRFC4122(); }
  bool IsNil() const { return bytes_ == Raw{}; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  Raw bytes_{};
};

// True when text is exactly the lowercase canonical form of a version 4
// RFC 4122 UUID.
bool IsCanonicalUUIDv4(std::string_view text);

}  // namespace pelorvane
