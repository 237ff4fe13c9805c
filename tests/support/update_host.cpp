/*
 * Runs a product server that answers manifest requests and package downloads, and signs manifests
 * with an Ed25519 key generated at each start. Generated package bytes depend only on seed and
 * offset, so PackageSHA256 can give the digest of what ServePackage sends without the whole
 * package ever being in memory. Both ways of serving a package end in one route handler, which
 * settles status, range and headers and leaves the body to a fill callback. The digest has to be
 * known before signing, because the signature covers it.
 */
#include "support/update_host.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"

namespace pelorvane::testing {

namespace {

ByteView bytesOf(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The SplitMix64 step, which scatters neighbouring word indexes over the full 64 bits. A change
// here alters every generated package and its digest.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The zero bytes keep the fields apart: without them channel "a" with version "bc" would sign the
// same text as "ab" with "c". Hex digits are lowered, so "AB" and "ab" in a digest give one
// signature.
std::string signingMessage(std::string_view channel, std::string_view version, std::string_view sha256) {
  std::string msg = "pelorvane/update-manifest/v1";
  msg.push_back('\0');
  msg.append(channel);
  msg.push_back('\0');
  msg.append(version);
  msg.push_back('\0');
  for (char c : sha256) msg.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  return msg;
}

// Accepts only the open-ended form: "bytes=100-" has 10 characters, and dropping the 6 before and
// the 1 after leaves "100". "bytes=0-99", "bytes=-5" and "bytes=-" yield nullopt, which the
// package handler treats as a request for the whole body.
std::optional<uint64_t> rangeStart(const RecordedRequest& r) {
  auto v = r.Header("Range");
  if (!v || !v->starts_with("bytes=") || !v->ends_with("-")) return std::nullopt;
  std::string digits = v->substr(6, v->size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(digits);
}

}  // namespace

std::unique_ptr<UpdateHost> UpdateHost::Start(std::string* why) {
  auto server = ProductServer::Start(ListenMode::Both, why);
  if (!server) return nullptr;
  auto kp = Ed25519Generate();
  if (!kp) {
    if (why) *why = kp.error().Message();
    return nullptr;
  }
  // The constructor is private, so std::make_unique can't reach it.
  std::unique_ptr<UpdateHost> h(new UpdateHost());
  h->server_ = std::move(server);
  h->seed_.assign(reinterpret_cast<const char*>(kp->seed.data()), kp->seed.size());
  h->publicKey_.assign(reinterpret_cast<const char*>(kp->public_key.data()), kp->public_key.size());
  return h;
}

UpdateHost::~UpdateHost() = default;

std::string UpdateHost::baseURL() const { return "http://" + server_->hostPort(); }

std::string UpdateHost::PublisherKeySetting() const { return "test-update:" + Base64Encode(bytesOf(publicKey_)); }

std::string UpdateHost::SignWithSeed(std::string_view seed, std::string_view channel, std::string_view version,
                                     std::string_view sha256) {
  auto sig = Ed25519Sign(bytesOf(seed), bytesOf(signingMessage(channel, version, sha256)));
  // An empty result makes ManifestJSON leave the signature out.
  if (!sig) return {};
  return Base64RawURLEncode(ByteView(sig->data(), sig->size()));
}

std::string UpdateHost::Sign(std::string_view channel, std::string_view version, std::string_view sha256) const {
  return SignWithSeed(seed_, channel, version, sha256);
}

std::string UpdateHost::ManifestJSON(const ManifestFields& f, std::string_view signature) const {
  // The ordered type keeps the keys in the order they are set here. Only channel, latestVersion
  // and sha256 are signed; the other fields can change without a new signature.
  nlohmann::ordered_json j;
  j["channel"] = f.channel;
  j["latestVersion"] = f.latestVersion;
  j["downloadUrl"] = f.downloadUrl;
  j["sha256"] = f.sha256;
  if (!signature.empty()) j["signature"] = std::string(signature);
  if (!f.releaseNotes.empty()) j["releaseNotes"] = f.releaseNotes;
  j["forceUpdate"] = f.forceUpdate;
  return j.dump();
}

std::string UpdateHost::SignedManifest(const ManifestFields& f) const {
  return ManifestJSON(f, Sign(f.channel, f.latestVersion, f.sha256));
}

void UpdateHost::ServeManifest(ScriptedResponse r) { server_->Respond("/api/upgrade/manifest", std::move(r)); }

void UpdateHost::FillPackage(uint32_t seed, uint64_t offset, std::span<char> out) {
  size_t i = 0;
  while (i < out.size()) {
    const uint64_t at = offset + i;
    // Each aligned 8-byte word is computed on its own, so a piece may start anywhere: offset 13
    // takes bytes 5 to 7 of word 1, then goes on at word 2. The index stays below the seed's bits
    // for offsets under 2^43.
    const uint64_t word = mix((static_cast<uint64_t>(seed) << 40) ^ (at / 8));
    const size_t inWord = static_cast<size_t>(at % 8);
    const size_t n = std::min<size_t>(8 - inWord, out.size() - i);
    std::memcpy(out.data() + i, reinterpret_cast<const char*>(&word) + inWord, n);
    i += n;
  }
}

std::string UpdateHost::PackageSHA256(uint32_t seed, uint64_t size) {
  Sha256Hasher h;
  std::vector<char> buf(1 << 20);
  for (uint64_t at = 0; at < size;) {
    // The last piece is cut to what remains; size 0 hashes no bytes at all.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    FillPackage(seed, at, std::span<char>(buf.data(), n));
    h.Update(ByteView(reinterpret_cast<const uint8_t*>(buf.data()), n));
    at += n;
  }
  return h.FinalHex();
}

void UpdateHost::ServePackage(const std::string& path, uint64_t size, uint32_t seed, Tweak tweak) {
  servePackageBody(path, size, [seed](uint64_t offset, std::span<char> out) { FillPackage(seed, offset, out); },
                   std::move(tweak));
}

void UpdateHost::ServePackageBytes(const std::string& path, std::shared_ptr<const std::string> bytes) {
  const uint64_t size = bytes->size();
  // The captured pointer keeps the bytes alive as long as the route holds this callback. Pieces
  // must lie within size.
  servePackageBody(path, size, [bytes](uint64_t offset, std::span<char> out) {
    std::memcpy(out.data(), bytes->data() + offset, out.size());
  }, nullptr);
}

void UpdateHost::servePackageBody(const std::string& path, uint64_t size,
                                  std::function<void(uint64_t, std::span<char>)> fill, Tweak tweak) {
  server_->Route(path, [size, fill = std::move(fill), tweak = std::move(tweak)](const RecordedRequest& req) {
    ScriptedResponse r;
    r.contentType = "application/octet-stream";
    uint64_t start = 0;
    if (auto from = rangeStart(req)) {
      if (*from >= size) {
        r.status = 416;
        r.contentType.clear();
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        if (tweak) tweak(req, r);
        return r;
      }
      start = *from;
      r.status = 206;
      // The last position is inclusive: size 100 from 40 gives "bytes 40-99/100" and a 60-byte
      // body.
      r.headers.emplace_back("Content-Range",
                             "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    }
    r.bodyLength = size - start;
    // Offsets passed in count from the start of this body, so the range start is added. fill is
    // copied, as the handler needs it again for later requests.
    r.bodyGenerator = [fill, start](uint64_t offset, std::span<char> out) { fill(start + offset, out); };
    // Runs last, so that the hook sees the finished answer and can override any part of it.
    if (tweak) tweak(req, r);
    return r;
  });
}

}  // namespace pelorvane::testing
