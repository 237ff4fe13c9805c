/*
 * Makes mesh keys and converts them to and from prefixed hex text. The three text parsers share
 * parseHexKey, which judges only the form, so each of them refuses the zero key itself. Private
 * and public halves are set together, either from one generated pair or by computing the public
 * half from the parsed secret.
 */
#include "core/mesh/node_key.h"

#include <algorithm>

#include "base/encoding.h"

namespace pelorvane::core::mesh {

const Error ErrBadKey("invalid mesh key");

namespace {

constexpr std::string_view kNodePrefix = "nodekey:";
constexpr std::string_view kDiscoPrefix = "discokey:";
constexpr std::string_view kPrivatePrefix = "privkey:";

bool allZero(ByteView b) { return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; }); }

// prefix + 64 lower-case hex into out.
Status parseHexKey(std::string_view text, std::string_view prefix, std::span<uint8_t> out) {
  // The length must match exactly: 8 + 64 = 72 characters for a "nodekey:" text. out must have
  // room for kKeySize bytes, since the copy below does not check it.
  if (text.size() != prefix.size() + 2 * kKeySize || !text.starts_with(prefix)) return Fail(ErrBadKey);
  std::string_view hex = text.substr(prefix.size());
  // Upper-case digits are refused, so a key has just one accepted spelling.
  if (!IsLowerHex(hex, 2 * kKeySize)) return Fail(ErrBadKey);
  auto b = HexDecode(hex);
  if (!b || b->size() != kKeySize) return Fail(ErrBadKey);
  std::copy(b->begin(), b->end(), out.begin());
  // NodePrivate::Parse comes through here as well, so the decoded bytes may be a private key.
  SecureWipe(*b);
  return Ok();
}

}  // namespace

bool PublicKey::IsZero() const { return allZero(bytes); }
bool PreSharedKey::IsZero() const { return allZero(bytes); }

std::string NodePublic::Text() const { return std::string(kNodePrefix) + HexEncode(bytes); }
std::string DiscoPublic::Text() const { return std::string(kDiscoPrefix) + HexEncode(bytes); }

Result<NodePublic> ParseNodePublic(std::string_view text) {
  NodePublic k;
  if (auto s = parseHexKey(text, kNodePrefix, k.bytes); !s) return Fail(s.error());
  if (k.IsZero()) return Fail(ErrBadKey);
  return k;
}

Result<DiscoPublic> ParseDiscoPublic(std::string_view text) {
  DiscoPublic k;
  if (auto s = parseHexKey(text, kDiscoPrefix, k.bytes); !s) return Fail(s.error());
  if (k.IsZero()) return Fail(ErrBadKey);
  return k;
}

Result<NodePrivate> NodePrivate::Generate() {
  auto pair = X25519Generate();
  if (!pair) return Fail(Error::Wrap(pair.error(), "generate node key"));
  NodePrivate k;
  k.secret_ = std::move(pair->private_key);
  k.public_.bytes = pair->public_key;
  return k;
}

Result<NodePrivate> NodePrivate::Parse(std::string_view text) {
  // Sized up front because parseHexKey writes through the span and cannot grow it.
  SecretBytes secret(kKeySize);
  if (auto s = parseHexKey(text, kPrivatePrefix, secret.span()); !s) return Fail(s.error());
  if (allZero(secret.view())) return Fail(ErrBadKey);
  // The text holds only the secret; deriving the public key here means the two halves cannot
  // disagree.
  auto pub = X25519PublicFromPrivate(secret.view());
  if (!pub) return Fail(ErrBadKey);
  NodePrivate k;
  k.secret_ = std::move(secret);
  k.public_.bytes = *pub;
  return k;
}

std::string NodePrivate::Text() const { return std::string(kPrivatePrefix) + HexEncode(secret_.view()); }

Result<DiscoKey> DiscoKey::Generate() {
  auto pair = X25519Generate();
  if (!pair) return Fail(Error::Wrap(pair.error(), "generate discovery key"));
  DiscoKey k;
  k.secret = std::move(pair->private_key);
  k.Public.bytes = pair->public_key;
  return k;
}

Result<PreSharedKey> PreSharedKey::Generate() {
  PreSharedKey k;
  // A failed fill returns the error and drops k, so a partly filled or zero key never reaches the
  // caller.
  if (auto s = RandomFill(k.bytes); !s) return Fail(Error::Wrap(s.error(), "generate pre-shared key"));
  return k;
}

}  // namespace pelorvane::core::mesh
