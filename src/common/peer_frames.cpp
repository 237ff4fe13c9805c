/*
 * Adds a target member to outgoing signal frames and finds it again in received ones.
 * EncodeSignalMessageTo writes the target into the envelope; EnvelopeTarget reads only that place,
 * while FrameTarget also looks into an object payload. A frame that is too large or malformed
 * reads as having no target.
 */
#include "common/peer_frames.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace pelorvane::common {

const Error ErrPeerFileName = Error::New("file name holds a control character");

Status CheckPeerFileName(std::string_view name) {
  // A byte 0x00..0x1f or 0x7f always decodes as itself, so no control
  // character hides in bytes that are not valid UTF-8.
  if (utf8::ContainsControl(name)) return Fail(ErrPeerFileName);
  return {};
}

Result<std::string> EncodeSignalMessageTo(const SignalMessage& msg, std::string_view target) {
  auto text = EncodeSignalMessage(msg);
  if (!text || target.empty()) return text;
  if (text->empty() || text->back() != '}') return Fail("encode signal message: not an object");
  // The id in the writer's own escaping.
  auto id = JsonValue(nlohmann::json(std::string(target))).Encode();
  if (!id) return Fail(id.error());
  // The target is spliced in before the closing brace: {"type":"x"} with target "abc" becomes
  // {"type":"x","target_client_id":"abc"}. The leading comma relies on the object already having
  // members.
  text->pop_back();
  text->append(",\"");
  text->append(kTargetKey);
  text->append("\":");
  text->append(*id);
  text->push_back('}');
  return text;
}

namespace {

std::string textMember(const nlohmann::json& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Does not throw: an oversized frame gives null, and the false argument makes malformed text a
// discarded value. Neither is an object, which is what both callers test for.
nlohmann::json parseEnvelope(std::string_view frame) {
  if (frame.size() > kMaxSignalFrameBytes) return nullptr;
  return nlohmann::json::parse(frame, nullptr, false);
}

}  // namespace

std::string EnvelopeTarget(std::string_view frame) {
  nlohmann::json v = parseEnvelope(frame);
  return v.is_object() ? textMember(v, kTargetKey) : std::string();
}

std::string FrameTarget(std::string_view frame) {
  nlohmann::json v = parseEnvelope(frame);
  if (!v.is_object()) return {};
  // A missing, empty or non-text envelope target falls through to the payload.
  if (std::string t = textMember(v, kTargetKey); !t.empty()) return t;
  auto p = v.find("payload");
  return p != v.end() && p->is_object() ? textMember(*p, kTargetKey) : std::string();
}

}  // namespace pelorvane::common
