/*
 * Turns direct-channel messages into a Message and back, and does the chunk arithmetic that goes
 * with them. DecodeMessage drops oversized payloads, then tries a quick match against the exact
 * text EncodeChunkInto writes; whatever that match declines goes through the JSON parser and the
 * per-field decoders. A payload that is too large, does not parse or is not an object fails the
 * whole call, while a bad chunk or list only sets Message::refused, so the other fields still
 * reach the caller. No state is kept between calls.
 */
#include "core/directchunk/chunk_wire.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "core/directchunk/chunk_channel.h"

namespace pelorvane::core::directchunk {

const Error ErrConnectionLost = Error::New("p2p_connection_lost");
const Error ErrMessageTooLarge = Error::New("direct chunk message too large");
const Error ErrMessageNotObject = Error::New("direct chunk message is not a JSON object");
const Error ErrChunkIndex = Error::New("direct chunk index out of range");
const Error ErrChunkData = Error::New("direct chunk data invalid");
const Error ErrMissingList = Error::New("direct missing-chunk list invalid");

// Subtracting before dividing rounds up without the overflow that adding kChunkSize - 1 could
// cause near INT64_MAX: 16384 bytes give 16383 / 16384 + 1 = 1 chunk, 16385 bytes give 2.
int64_t ChunkCount(int64_t fileSize) { return fileSize <= 0 ? 0 : (fileSize - 1) / kChunkSize + 1; }

int64_t ChunkLength(int64_t fileSize, int64_t index) {
  if (index < 0 || index >= ChunkCount(fileSize)) return 0;
  // Only the last chunk can be shorter: for 40000 bytes, index 2 gives min(16384, 40000 - 32768) =
  // 7232. The range check above keeps the product below fileSize.
  return std::min(kChunkSize, fileSize - index * kChunkSize);
}

namespace {

bool isTrue(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// A whole number in [0, count) as an index.
std::optional<int64_t> wholeIndex(const nlohmann::json& v, int64_t count) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // The negated comparison also refuses a NaN. 3.0 passes as 3; 3.5 and -1 do not. The range must
  // be settled before the cast, since converting a double that does not fit int64_t is undefined.
  if (!(d >= 0) || d >= double(count) || std::trunc(d) != d) return std::nullopt;
  return int64_t(d);
}

Status decodeChunk(const nlohmann::json& obj, int64_t count, Message& m) {
  auto it = obj.find("idx");
  auto idx = it == obj.end() ? std::nullopt : wholeIndex(*it, count);
  if (!idx) return Fail(ErrChunkIndex);
  auto data = obj.find("data");
  if (data == obj.end() || !data->is_string()) return Fail(ErrChunkData);
  const auto& text = data->get_ref<const std::string&>();
  if (text.size() > kMaxChunkDataChars) return Fail(ErrChunkData);
  auto bytes = Base64Decode(text);
  if (!bytes) return Fail(Error::Wrap(bytes.error(), ErrChunkData.Message()));
  // The character limit alone is not enough: 21848 characters are the padded form of 16384 bytes,
  // but without padding they hold 16386.
  if (int64_t(bytes->size()) > kChunkSize) return Fail(ErrChunkData);
  // m is written only after both fields have passed, so a refused chunk leaves no index or data
  // behind.
  m.index = *idx;
  m.data = std::move(*bytes);
  return Ok();
}

Status decodeMissing(const nlohmann::json& list, int64_t count, Message& m) {
  // Counts the elements skipped below as well, which also bounds the reserve.
  if (list.size() > kMaxMissingChunks) return Fail(ErrMissingList);
  std::vector<int64_t> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (!e.is_number()) continue;
    // Truncation comes before the sign test, so -0.5 is kept as chunk 0 while -1 is skipped.
    // Duplicates stay in the list.
    const double d = std::trunc(e.get<double>());
    if (d < 0 || d >= double(count)) continue;
    out.push_back(int64_t(d));
  }
  // Set even when no element survived, so an empty list can be told from an absent one.
  m.missing = std::move(out);
  return Ok();
}

// A chunk exactly as EncodeChunk writes it, {"idx":N,"data":"..."}, decoded
// without building a JSON document: the message every chunk of a transfer
// is. Anything else, or anything the full decoder would refuse, is left to it.
bool decodeChunkAsEncoded(std::string_view text, int64_t count, Message& m) {
  constexpr std::string_view kHead = R"({"idx":)", kData = R"(,"data":")", kTail = R"("})";
  if (!text.starts_with(kHead) || !text.ends_with(kTail)) return false;
  // The head ends in ':' and the tail is a quote and a brace, so the two matches cannot overlap
  // and both removals stay inside the text.
  text.remove_prefix(kHead.size());
  text.remove_suffix(kTail.size());
  // A JSON integer: no sign, no leading zero; short enough not to overflow.
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 15 || (digits > 1 && text[0] == '0')) return false;
  int64_t idx = 0;
  for (size_t i = 0; i < digits; ++i) idx = idx * 10 + (text[i] - '0');
  // Declines instead of failing, so that decodeChunk is the one place that reports ErrChunkIndex.
  if (idx >= count) return false;
  text.remove_prefix(digits);
  if (!text.starts_with(kData)) return false;
  text.remove_prefix(kData.size());
  if (text.size() > kMaxChunkDataChars) return false;
  // Strict padded base64 is only letters, digits, '+', '/' and final '=':
  // no quote, escape or control character, so the text was the whole string.
  auto bytes = Base64Decode(text);
  if (!bytes || int64_t(bytes->size()) > kChunkSize) return false;
  m.index = idx;
  m.data = std::move(*bytes);
  return true;
}

}  // namespace

Result<Message> DecodeMessage(ByteView payload, int64_t chunkCount) {
  if (payload.size() > kMaxMessageBytes) return Fail(ErrMessageTooLarge);
  if (Message m; decodeChunkAsEncoded(payload.str(), chunkCount, m)) return m;
  auto parsed = ParseJson(payload.str(), JsonParseOptions{.maxBytes = kMaxMessageBytes, .maxDepth = 8});
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& obj = *parsed;
  if (!obj.is_object()) return Fail(ErrMessageNotObject);

  Message m;
  m.allReceived = isTrue(obj, "all_received");
  m.end = isTrue(obj, "end");
  if (auto r = obj.find("repair"); r != obj.end() && r->is_string()) {
    m.repair = r->get_ref<const std::string&>() == kRepairHashMismatch;
  }
  if (auto list = obj.find("missing_chunks"); list != obj.end() && list->is_array()) {
    if (auto st = decodeMissing(*list, chunkCount, m); !st) m.refused = st.error();
  }
  // EncodeEnd sends idx -1, which decodeChunk would refuse, so an end message skips the chunk. If
  // the list was already refused, its error is kept over the chunk's.
  if (!m.end && obj.contains("idx")) {
    if (auto st = decodeChunk(obj, chunkCount, m); !st && !m.refused) m.refused = st.error();
  }
  return m;
}

// This text and the constants in decodeChunkAsEncoded must change together; if they differ, each
// chunk takes the slower way through the JSON parser.
void EncodeChunkInto(std::string& out, int64_t index, ByteView data) {
  out.clear();
  // Base64 takes 4 characters for every 3 bytes begun. The fixed text is 18 characters, which
  // leaves 14 of the 32 for the index digits.
  out.reserve(32 + 4 * ((data.size() + 2) / 3));
  out += R"({"idx":)";
  out += std::to_string(index);
  out += R"(,"data":")";
  AppendBase64(out, data);
  out += R"("})";
}

std::string EncodeChunk(int64_t index, ByteView data) {
  std::string out;
  EncodeChunkInto(out, index, data);
  return out;
}

std::string EncodeEnd() { return R"({"idx":-1,"end":true})"; }

std::string EncodeMissing(const std::vector<int64_t>& chunks, bool repair) {
  JsonWriter w;
  w.BeginObject().Key("missing_chunks").BeginArray();
  for (int64_t c : chunks) w.Int(c);
  w.EndArray();
  if (repair) w.Field("repair", kRepairHashMismatch);
  w.EndObject();
  return w.str();
}

std::string EncodeAllReceived() { return R"({"all_received":true})"; }

}  // namespace pelorvane::core::directchunk
