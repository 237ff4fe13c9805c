// Byte views and text encodings: hexadecimal, standard base64, URL-safe
// base64 and base58. Encoders never fail; decoders are strict and refuse bad
// characters, bad padding and non-canonical trailing bits.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane {

using Bytes = std::vector<uint8_t>;

// A read-only view of bytes that binds to strings, byte vectors, byte
// arrays and spans alike, so byte-taking functions need one signature.
class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ByteView(const Bytes& v) : data_(v.data()), size_(v.size()) {}
  ByteView(std::string_view s) : data_(reinterpret_cast<const uint8_t*>(s.data())), size_(s.size()) {}
  ByteView(const std::string& s) : ByteView(std::string_view(s)) {}
  ByteView(const char* s) : ByteView(std::string_view(s)) {}
  template <size_t N>
  constexpr ByteView(const std::array<uint8_t, N>& a) : data_(a.data()), size_(N) {}
  template <size_t E>
  constexpr ByteView(std::span<const uint8_t, E> s) : data_(s.data()), size_(s.size()) {}
  template <size_t E>
  constexpr ByteView(std::span<uint8_t, E> s) : data_(s.data()), size_(s.size()) {}

  constexpr const uint8_t* data() const { return data_; }
  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const uint8_t* begin() const { return data_; }
  constexpr const uint8_t* end() const { return data_ + size_; }
  constexpr uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view str() const { return {reinterpret_cast<const char*>(data_), size_}; }
  Bytes ToBytes() const { return Bytes(begin(), end()); }
  std::string ToString() const { return std::string(str()); }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Lowercase hexadecimal.
std::string HexEncode(ByteView data);
// Even length, digits 0-9 a-f A-F only.
Result<Bytes> HexDecode(std::string_view text);
// True when text is non-empty and only 0-9 a-f (and, when given, exactly
// `length` characters long).
bool IsLowerHex(std::string_view text, size_t length = 0);

// Standard alphabet (+/) with "=" padding.
std::string Base64Encode(ByteView data);
// The same text appended to out.
void AppendBase64(std::string& out, ByteView data);
Result<Bytes> Base64Decode(std::string_view text);

// URL-safe alphabet (-_) with "=" padding.
std::string Base64URLEncode(ByteView data);
Result<Bytes> Base64URLDecode(std::string_view text);

// URL-safe alphabet without padding (a text holding "=" is refused).
std::string Base64RawURLEncode(ByteView data);
Result<Bytes> Base64RawURLDecode(std::string_view text);

// Base58 in the Bitcoin alphabet (no 0, O, I, l), leading zero bytes as "1".
std::string Base58Encode(ByteView data);
// Refuses characters outside the alphabet and texts over 1024 characters.
Result<Bytes> Base58Decode(std::string_view text);

}  // namespace pelorvane
