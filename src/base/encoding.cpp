#include "base/encoding.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "base/encoding_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Encoding: one table of 4,096 two-character pairs per alphabet, so three
// input bytes take two lookups and two 16-bit stores.
struct PairTable {
  char pairs[4096][2];
  explicit PairTable(const char* alphabet) {
    for (int i = 0; i < 4096; ++i) {
      pairs[i][0] = alphabet[i >> 6];
      pairs[i][1] = alphabet[i & 63];
    }
  }
};

size_t encodedSize(size_t n, bool pad) { return pad ? (n + 2) / 3 * 4 : n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

#if defined(__x86_64__)
bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// The standard alphabet 24 bytes to 32 characters at a time while 32 bytes
// can be read. Returns the bytes consumed.
__attribute__((target("avx2"))) size_t encodeStdAvx2(const uint8_t* in, size_t n, char* out) {
  // Twelve bytes per lane, each three as the 32-bit word b1 b0 b2 b1.
  const __m256i spread = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
  const __m256i order = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14, 1, 0, 2, 1, 4, 3, 5, 4,
                                         7, 6, 8, 7, 10, 9, 11, 10);
  // The four 6-bit values of each word moved to its four bytes.
  const __m256i maskA = _mm256_set1_epi32(0x0fc0fc00), mulA = _mm256_set1_epi32(0x04000040);
  const __m256i maskB = _mm256_set1_epi32(0x003f03f0), mulB = _mm256_set1_epi32(0x01000010);
  // Value to character: the offset by range ('A'.. 0-25, 'a'.. 26-51, '0'.. 52-61, '+', '/').
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  const __m256i k51 = _mm256_set1_epi8(51), k26 = _mm256_set1_epi8(26), k13 = _mm256_set1_epi8(13);
  size_t done = 0;
  for (; n - done >= 32; done += 24, out += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    v = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v, spread), order);
    const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(v, maskA), mulA);
    const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(v, maskB), mulB);
    const __m256i idx = _mm256_or_si256(a, b);
    __m256i range = _mm256_subs_epu8(idx, k51);
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(k26, idx), k13));
    const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return done;
}
#endif

void encodeInto(char* out, ByteView in, const PairTable& t, const char* alphabet, bool pad) {
  const uint8_t* p = in.begin();
  const uint8_t* whole = p + in.size() / 3 * 3;
#if defined(__x86_64__)
  if (alphabet == kStdAlphabet && in.size() >= 32 && haveAvx2()) {
    const size_t used = encodeStdAvx2(p, in.size(), out);
    p += used;
    out += used / 3 * 4;
  }
#endif
  for (; p != whole; p += 3) {
    uint32_t n = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    std::memcpy(out, t.pairs[n >> 12], 2);
    std::memcpy(out + 2, t.pairs[n & 0xfff], 2);
    out += 4;
  }
  switch (in.end() - p) {
    case 1:
      *out++ = alphabet[p[0] >> 2];
      *out++ = alphabet[(p[0] & 3) << 4];
      if (pad) *out++ = '=', *out++ = '=';
      break;
    case 2:
      *out++ = alphabet[p[0] >> 2];
      *out++ = alphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
      *out++ = alphabet[(p[1] & 15) << 2];
      if (pad) *out++ = '=';
      break;
  }
}

void appendBase64(std::string& out, ByteView in, const PairTable& t, const char* alphabet, bool pad) {
  const size_t at = out.size();
  out.resize(at + encodedSize(in.size(), pad));
  encodeInto(out.data() + at, in, t, alphabet, pad);
}

// Decoding: each character's value already shifted to its place in the
// 24-bit group, so four lookups OR into three bytes; a character outside the
// alphabet sets bit 31 in every table.
constexpr uint32_t kBadChar = 0x80000000u;
struct QuadTable {
  uint32_t v[4][256];
  explicit QuadTable(const char* alphabet) {
    for (auto& row : v) std::fill(std::begin(row), std::end(row), kBadChar);
    for (int i = 0; i < 64; ++i) {
      const uint8_t c = static_cast<uint8_t>(alphabet[i]);
      v[0][c] = uint32_t(i) << 18;
      v[1][c] = uint32_t(i) << 12;
      v[2][c] = uint32_t(i) << 6;
      v[3][c] = uint32_t(i);
    }
  }
};

struct Alphabet {
  const char* chars;
  PairTable enc;
  QuadTable dec;
  explicit Alphabet(const char* a) : chars(a), enc(a), dec(a) {}
};

const Alphabet& stdAlphabet() {
  static const Alphabet a(kStdAlphabet);
  return a;
}
const Alphabet& urlAlphabet() {
  static const Alphabet a(kURLAlphabet);
  return a;
}

#if defined(__x86_64__)
// The standard alphabet 32 characters at a time while at least 64 are left
// (each step stores 32 bytes of which 24 count; the next step overwrites the
// rest). Stops early, leaving the text to the word loop, at the first block
// with a character outside the alphabet. Returns the characters consumed.
__attribute__((target("avx2"))) size_t decodeStdAvx2(const uint8_t* in, size_t n, uint8_t* out) {
  // A character is outside the alphabet when the classes of its high and
  // low nibble share a bit: high nibbles 2, 3, 4 and 6, 5 and 7 get one bit
  // each, every other high nibble the bit every low nibble has.
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b,
                                         0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What turns a character into its value, by high nibble ('/' one below '+').
  const __m256i lutShift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                            -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  // Four 6-bit values to one 24-bit group per 32-bit word, its three bytes
  // first in each lane, then the two lanes' 12 bytes side by side.
  const __m256i pairs = _mm256_set1_epi32(0x01400140);
  const __m256i quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9,
                                         8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t done = 0;
  for (; n - done >= 64; done += 32, out += 24) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
    const __m256i lo = _mm256_and_si256(c, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lutLo, lo), _mm256_shuffle_epi8(lutHi, hi))) break;
    const __m256i shift = _mm256_shuffle_epi8(lutShift, _mm256_add_epi8(_mm256_cmpeq_epi8(c, slash), hi));
    const __m256i v = _mm256_add_epi8(c, shift);
    const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(v, pairs), quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  return done;
}

#endif

// The decoder of valid text; nullopt for any text the exact decoder below
// refuses, which then says why.
std::optional<Bytes> decodeFast(std::string_view text, const QuadTable& t, bool padded, bool stdAlphabet) {
  size_t body = text.size();
  if (padded) {
    if (body % 4 != 0) return std::nullopt;
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=') --body;
  }
  const size_t rest = body % 4;
  if (rest == 1) return std::nullopt;
  Bytes out(body / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const auto* whole = in + body / 4 * 4;
  uint8_t* o = out.data();
  uint32_t bad = 0;
#if defined(__x86_64__)
  if (stdAlphabet && body >= 64 && haveAvx2()) {
    const size_t used = decodeStdAvx2(in, size_t(whole - in), o);
    in += used;
    o += used / 4 * 3;
  }
#endif
  for (; in != whole; in += 4, o += 3) {
    const uint32_t n = t.v[0][in[0]] | t.v[1][in[1]] | t.v[2][in[2]] | t.v[3][in[3]];
    bad |= n;
    o[0] = uint8_t(n >> 16);
    o[1] = uint8_t(n >> 8);
    o[2] = uint8_t(n);
  }
  if (rest == 2) {
    const uint32_t n = t.v[0][in[0]] | t.v[1][in[1]];
    if (n & 0xffff) return std::nullopt;  // non-zero trailing bits
    bad |= n;
    o[0] = uint8_t(n >> 16);
  } else if (rest == 3) {
    const uint32_t n = t.v[0][in[0]] | t.v[1][in[1]] | t.v[2][in[2]];
    if (n & 0xff) return std::nullopt;
    bad |= n;
    o[0] = uint8_t(n >> 16);
    o[1] = uint8_t(n >> 8);
  }
  if (bad & kBadChar) return std::nullopt;
  return out;
}

Result<Bytes> base64Decode(std::string_view text, const Alphabet& a, bool padded, const char* name) {
  if (auto out = decodeFast(text, a.dec, padded, a.chars == kStdAlphabet)) return std::move(*out);
  return encoding_internal::Base64DecodeExact(text, a.chars, padded, name);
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

void AppendBase64(std::string& out, ByteView data) {
  const auto& a = stdAlphabet();
  appendBase64(out, data, a.enc, a.chars, true);
}

std::string Base64Encode(ByteView data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}
Result<Bytes> Base64Decode(std::string_view text) { return base64Decode(text, stdAlphabet(), true, "base64"); }

std::string Base64URLEncode(ByteView data) {
  std::string out;
  appendBase64(out, data, urlAlphabet().enc, kURLAlphabet, true);
  return out;
}
Result<Bytes> Base64URLDecode(std::string_view text) { return base64Decode(text, urlAlphabet(), true, "base64url"); }

std::string Base64RawURLEncode(ByteView data) {
  std::string out;
  appendBase64(out, data, urlAlphabet().enc, kURLAlphabet, false);
  return out;
}
Result<Bytes> Base64RawURLDecode(std::string_view text) {
  return base64Decode(text, urlAlphabet(), false, "base64url");
}

namespace encoding_internal {

std::string Base64EncodeBytewise(ByteView in, const char* alphabet, bool pad) {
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

Result<Bytes> Base64DecodeExact(std::string_view text, const char* alphabet, bool padded, const char* name) {
  int8_t table[256];
  std::fill(std::begin(table), std::end(table), int8_t(-1));
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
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
    int8_t v = table[static_cast<uint8_t>(text[i])];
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

const char* Base64StdAlphabet() { return kStdAlphabet; }
const char* Base64URLAlphabet() { return kURLAlphabet; }

}  // namespace encoding_internal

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
