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

int64_t ChunkCount(int64_t fileSize) { return fileSize <= 0 ? 0 : (fileSize - 1) / kChunkSize + 1; }

int64_t ChunkLength(int64_t fileSize, int64_t index) {
  if (index < 0 || index >= ChunkCount(fileSize)) return 0;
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
  if (int64_t(bytes->size()) > kChunkSize) return Fail(ErrChunkData);
  m.index = *idx;
  m.data = std::move(*bytes);
  return Ok();
}

Status decodeMissing(const nlohmann::json& list, int64_t count, Message& m) {
  if (list.size() > kMaxMissingChunks) return Fail(ErrMissingList);
  std::vector<int64_t> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (!e.is_number()) continue;
    const double d = std::trunc(e.get<double>());
    if (d < 0 || d >= double(count)) continue;
    out.push_back(int64_t(d));
  }
  m.missing = std::move(out);
  return Ok();
}

}  // namespace

Result<Message> DecodeMessage(ByteView payload, int64_t chunkCount) {
  if (payload.size() > kMaxMessageBytes) return Fail(ErrMessageTooLarge);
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
  if (!m.end && obj.contains("idx")) {
    if (auto st = decodeChunk(obj, chunkCount, m); !st && !m.refused) m.refused = st.error();
  }
  return m;
}

std::string EncodeChunk(int64_t index, ByteView data) {
  JsonWriter w;
  w.BeginObject().Key("idx").Int(index).Key("data").Bytes(data.span()).EndObject();
  return w.str();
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
