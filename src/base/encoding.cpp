#include "base/encoding.h"

namespace pelorvane {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct DecodeTable {
  int8_t v[256];
  constexpr explicit DecodeTable(const char* alphabet) : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  }
};

std::string base64Encode(ByteView in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t{in[i]} << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text, const DecodeTable& table, bool padded, const char* name) {
  size_t body = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return Failf("{}: length {} is not a multiple of 4", name, text.size());
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=') --body;
  } else if (text.size() % 4 == 1) {
    return Failf("{}: impossible length {}", name, text.size());
  }
  Bytes out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    int8_t v = table.v[static_cast<uint8_t>(text[i])];
    if (v < 0) return Failf("{}: illegal character at offset {}", name, i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // With padding the padded length must match the body exactly.
  if (padded && (body + 3) / 4 * 4 != text.size()) return Failf("{}: bad padding", name);
  if (body % 4 == 1) return Failf("{}: impossible length", name);
  if (acc != 0) return Failf("{}: non-zero trailing bits", name);
  return out;
}

const DecodeTable& stdTable() {
  static const DecodeTable t(kStdAlphabet);
  return t;
}
const DecodeTable& urlTable() {
  static const DecodeTable t(kURLAlphabet);
  return t;
}

}  // namespace

std::string HexEncode(ByteView data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Failf("hex: odd length {}", text.size());
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Failf("hex: illegal character at offset {}", hi < 0 ? 2 * i : 2 * i + 1);
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t length) {
  if (text.empty() || (length != 0 && text.size() != length)) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Base64Encode(ByteView data) { return base64Encode(data, kStdAlphabet, true); }
Result<Bytes> Base64Decode(std::string_view text) { return base64Decode(text, stdTable(), true, "base64"); }

std::string Base64URLEncode(ByteView data) { return base64Encode(data, kURLAlphabet, true); }
Result<Bytes> Base64URLDecode(std::string_view text) { return base64Decode(text, urlTable(), true, "base64url"); }

std::string Base64RawURLEncode(ByteView data) { return base64Encode(data, kURLAlphabet, false); }
Result<Bytes> Base64RawURLDecode(std::string_view text) {
  return base64Decode(text, urlTable(), false, "base64url");
}

namespace {
constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr size_t kMaxBase58Text = 1024;
}  // namespace

std::string Base58Encode(ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) zeros++;
  // Base-58 digits, least significant first; each input byte multiplies by 256.
  std::vector<uint8_t> digits;
  digits.reserve(data.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < data.size(); i++) {
    int carry = data[i];
    for (uint8_t& d : digits) {
      carry += int(d) << 8;
      d = uint8_t(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(uint8_t(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

Result<Bytes> Base58Decode(std::string_view text) {
  if (text.size() > kMaxBase58Text) return Fail("base58: text too long");
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ones++;
  std::vector<uint8_t> bytes;  // least significant first
  for (size_t i = ones; i < text.size(); i++) {
    size_t at = kBase58Alphabet.find(text[i]);
    if (at == std::string_view::npos) return Failf("base58: invalid character at {}", i);
    int carry = int(at);
    for (uint8_t& b : bytes) {
      carry += int(b) * 58;
      b = uint8_t(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(uint8_t(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace pelorvane
