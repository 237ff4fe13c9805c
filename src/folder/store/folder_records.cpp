/*
 * Converts handshake, room, device and local cache records between JSON text and structs. Decoding
 * parses the text under a byte limit and walks the tree with small read helpers, which keep a
 * field's default when its key is missing and fail on a wrong type. Encoding writes the keys in a
 * fixed order through one JsonWriter per call. Room settings stay raw JSON text inside the structs
 * and are parsed again only when written. The last function derives a byte rate from such a
 * settings text.
 */
#include "folder/store/folder_records.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "base/json.h"
#include "base/time_format.h"

namespace pelorvane::folder {

namespace {

using oj = nlohmann::ordered_json;

// 1,048,576 bytes; it bounds the replies and also each settings text that is parsed again. The
// cache below gets twice that.
constexpr size_t kMaxReplyBytes = 1 << 20;
constexpr size_t kMaxCacheBytes = 2 << 20;
// Stands for "no time" in both directions: readTime turns it into an empty optional and writeTime
// writes it for one, so an unset time survives a round trip.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

Error typeError(std::string_view key, const oj& v, std::string_view want) {
  return Error::Detailed(ErrJsonType, fmt::format("field \"{}\": expected {}, got {}", key, want, JsonTypeName(v)));
}

// A member of o, nullptr when missing or null.
const oj* member(const oj& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

Status readString(const oj& o, std::string_view key, std::string& out) {
  const oj* v = member(o, key);
  // Missing and null both succeed and leave out as it was, so the struct's default survives. An
  // empty string that is present does overwrite it.
  if (!v) return Ok();
  if (!v->is_string()) return Fail(typeError(key, *v, "string"));
  out = v->get_ref<const std::string&>();
  return Ok();
}

Status readInt64(const oj& o, std::string_view key, int64_t& out) {
  const oj* v = member(o, key);
  if (!v) return Ok();
  auto n = AsInt64(*v);
  if (!n) return Fail(Error::Wrap(n.error(), fmt::format("field \"{}\"", key)));
  out = *n;
  return Ok();
}

Status readTime(const oj& o, std::string_view key, std::optional<WallTime>& out) {
  const oj* v = member(o, key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(typeError(key, *v, "time"));
  const auto& text = v->get_ref<const std::string&>();
  // The comparison is on the exact text and comes before parsing. The same instant spelled with
  // "+00:00" does not match and goes to ParseRFC3339 as an ordinary time.
  if (text == kZeroTime) {
    out.reset();
    return Ok();
  }
  auto t = ParseRFC3339(text);
  if (!t) return Fail(Error::Detailed(ErrJsonSyntax, fmt::format("field \"{}\": not an RFC 3339 time", key)));
  out = *t;
  return Ok();
}

// Raw JSON of any type, compact; "null" for an explicit null.
Status readRaw(const oj& o, std::string_view key, std::string& out) {
  // The lookup bypasses member, which would treat an explicit null as missing. Here a missing key
  // leaves out unchanged, while null stores the four characters "null".
  auto it = o.find(key);
  if (it == o.end()) return Ok();
  auto text = EncodeCompact(*it, JsonKeyOrder::Keep);
  if (!text) return Fail(Error::Wrap(text.error(), fmt::format("field \"{}\"", key)));
  out = std::move(*text);
  return Ok();
}

// Null gives false (nothing to read); a non-object fails.
Result<bool> objectOrNull(const oj& v, std::string_view what) {
  if (v.is_null()) return false;
  if (!v.is_object()) return Fail(typeError(what, v, "object"));
  return true;
}

template <class T, class F>
Status readList(const oj& o, std::string_view key, std::vector<T>& out, F&& decodeOne) {
  const oj* v = member(o, key);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(typeError(key, *v, "list"));
  // Earlier contents are dropped only once the value is known to be an array, so [] empties the
  // list while a missing key keeps it. If an element fails, out holds the elements decoded before
  // it.
  out.clear();
  out.reserve(v->size());
  for (const auto& e : *v) {
    T item;
    // The list's key is wrapped around the element's own error, so a bad room_id is reported under
    // "joined_rooms" as well. The decoders here accept null elements, so [null] yields one default
    // record.
    if (auto st = decodeOne(e, item); !st) return Fail(Error::Wrap(st.error(), fmt::format("field \"{}\"", key)));
    out.push_back(std::move(item));
  }
  return Ok();
}

// Returns from the enclosing function or lambda on failure, so that one must return Status. The
// do/while makes the macro a single statement, which lets it follow an if without braces, as in
// decodeRoomListItem.
#define PV_TRY(expr)                          \
  do {                                        \
    if (auto st_ = (expr); !st_) return st_;  \
  } while (0)

Status decodeRoomConfig(const oj& v, HandshakeRoomConfig& r) {
  // The name passed here only labels a type error; the element itself has no key of its own.
  auto obj = objectOrNull(v, "joined_rooms");
  if (!obj) return Fail(obj.error());
  if (!*obj) return Ok();
  PV_TRY(readString(v, "room_id", r.room_id));
  PV_TRY(readString(v, "display_name", r.display_name));
  PV_TRY(readString(v, "local_path", r.local_path));
  PV_TRY(readRaw(v, "settings", r.settings));
  return Ok();
}

Status decodeRoomAvailable(const oj& v, HandshakeRoomAvailable& r) {
  auto obj = objectOrNull(v, "available_rooms");
  if (!obj) return Fail(obj.error());
  if (!*obj) return Ok();
  PV_TRY(readString(v, "room_id", r.room_id));
  PV_TRY(readString(v, "display_name", r.display_name));
  return Ok();
}

Status decodeHandshake(const oj& v, HandshakeResponse& r) {
  auto obj = objectOrNull(v, "data");
  if (!obj) return Fail(obj.error());
  // A null reply counts as success and gives a response with its default values.
  if (!*obj) return Ok();
  PV_TRY(readString(v, "device_id", r.device_id));
  PV_TRY(readString(v, "display_name", r.display_name));
  PV_TRY(readList(v, "joined_rooms", r.joined_rooms, decodeRoomConfig));
  PV_TRY(readList(v, "available_rooms", r.available_rooms, decodeRoomAvailable));
  return Ok();
}

Status decodeRoom(const oj& v, Room& r) {
  auto obj = objectOrNull(v, "room");
  if (!obj) return Fail(obj.error());
  if (!*obj) return Ok();
  PV_TRY(readString(v, "room_id", r.room_id));
  PV_TRY(readInt64(v, "user_uid", r.user_uid));
  PV_TRY(readString(v, "display_name", r.display_name));
  PV_TRY(readTime(v, "created_at", r.created_at));
  PV_TRY(readString(v, "created_by_device_id", r.created_by_device_id));
  PV_TRY(readTime(v, "archived_at", r.archived_at));
  return Ok();
}

Status decodeRoomListItem(const oj& v, RoomListItem& r) {
  auto obj = objectOrNull(v, "items");
  if (!obj) return Fail(obj.error());
  if (!*obj) return Ok();
  // A missing or null room leaves r.room at its defaults and the device count is still read.
  if (const oj* room = member(v, "room")) PV_TRY(decodeRoom(*room, r.room));
  PV_TRY(readInt64(v, "device_count", r.device_count));
  return Ok();
}

Status decodeDevice(const oj& v, Device& d) {
  auto obj = objectOrNull(v, "items");
  if (!obj) return Fail(obj.error());
  if (!*obj) return Ok();
  PV_TRY(readString(v, "device_id", d.device_id));
  PV_TRY(readInt64(v, "user_uid", d.user_uid));
  PV_TRY(readString(v, "machine_id", d.machine_id));
  PV_TRY(readString(v, "hostname", d.hostname));
  PV_TRY(readString(v, "platform", d.platform));
  PV_TRY(readString(v, "display_name", d.display_name));
  PV_TRY(readString(v, "ip", d.ip));
  PV_TRY(readString(v, "os_version", d.os_version));
  PV_TRY(readTime(v, "registered_at", d.registered_at));
  PV_TRY(readTime(v, "last_seen", d.last_seen));
  PV_TRY(readTime(v, "removed_at", d.removed_at));
  return Ok();
}

template <class T, class F>
Result<T> decodeText(std::string_view json, size_t maxBytes, F&& decode) {
  auto v = ParseOrderedJson(json, maxBytes);
  if (!v) return Fail(v.error());
  T out;
  // The decoder fills out field by field, so a failure midway drops the half-filled value and the
  // caller sees only the error.
  if (auto st = decode(*v, out); !st) return Fail(st.error());
  return out;
}

// ---- encoding

void writeTime(JsonWriter& w, std::string_view key, const std::optional<WallTime>& t) {
  // The key is written even for an unset time. Callers that want it left out must test the
  // optional first, as is done for archived_at and removed_at.
  w.Key(key);
  if (t) {
    w.String(FormatRFC3339(*t));
  } else {
    w.String(kZeroTime);
  }
}

void writeOptional(JsonWriter& w, std::string_view key, const std::string& v) {
  // Leaving the key out loses nothing, because readString keeps the default for a missing key.
  if (!v.empty()) w.Field(key, v);
}

void writeRooms(JsonWriter& w, const std::vector<HandshakeRoomConfig>& joined,
                const std::vector<HandshakeRoomAvailable>& available) {
  w.Key("joined_rooms").BeginArray();
  for (const auto& r : joined) {
    w.BeginObject().Field("room_id", r.room_id).Field("display_name", r.display_name).Field("local_path", r.local_path);
    w.Key("settings");
    // Empty, malformed or oversized settings become null instead of failing the whole document.
    // The round trip is therefore not exact: empty settings are written as null, and readRaw
    // brings them back as the text "null".
    if (r.settings.empty()) {
      w.Null();
    } else if (auto v = ParseOrderedJson(r.settings, kMaxReplyBytes); v) {
      w.Value(*v);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("available_rooms").BeginArray();
  for (const auto& r : available) {
    w.BeginObject().Field("room_id", r.room_id).Field("display_name", r.display_name).EndObject();
  }
  w.EndArray();
}

void writeRoom(JsonWriter& w, const Room& r) {
  w.BeginObject().Field("room_id", r.room_id).Key("user_uid").Int(r.user_uid).Field("display_name", r.display_name);
  writeTime(w, "created_at", r.created_at);
  w.Field("created_by_device_id", r.created_by_device_id);
  // An absent archived_at is the mark of a room that is not archived, whereas an unset created_at
  // above is written as the zero time.
  if (r.archived_at) writeTime(w, "archived_at", r.archived_at);
  w.EndObject();
}

void writeDevice(JsonWriter& w, const Device& d) {
  w.BeginObject().Field("device_id", d.device_id).Key("user_uid").Int(d.user_uid);
  w.Field("machine_id", d.machine_id).Field("hostname", d.hostname).Field("platform", d.platform);
  writeOptional(w, "display_name", d.display_name);
  writeOptional(w, "ip", d.ip);
  writeOptional(w, "os_version", d.os_version);
  writeTime(w, "registered_at", d.registered_at);
  writeTime(w, "last_seen", d.last_seen);
  if (d.removed_at) writeTime(w, "removed_at", d.removed_at);
  w.EndObject();
}

}  // namespace

Result<HandshakeResponse> DecodeHandshakeResponse(std::string_view json) {
  return decodeText<HandshakeResponse>(json, kMaxReplyBytes, decodeHandshake);
}

Result<std::vector<RoomListItem>> DecodeRoomList(std::string_view json) {
  return decodeText<std::vector<RoomListItem>>(json, kMaxReplyBytes, [](const oj& v, std::vector<RoomListItem>& out) {
    auto obj = objectOrNull(v, "data");
    // The lambda has no declared return type, so every return must have the same one; the explicit
    // Status matches what Ok and readList give.
    if (!obj) return Status(Fail(obj.error()));
    if (!*obj) return Ok();
    return readList(v, "items", out, decodeRoomListItem);
  });
}

Result<Room> DecodeRoom(std::string_view json) { return decodeText<Room>(json, kMaxReplyBytes, decodeRoom); }

Result<DevicesResponse> DecodeDevicesResponse(std::string_view json) {
  return decodeText<DevicesResponse>(json, kMaxReplyBytes, [](const oj& v, DevicesResponse& out) {
    auto obj = objectOrNull(v, "data");
    if (!obj) return Status(Fail(obj.error()));
    if (!*obj) return Ok();
    return readList(v, "items", out.items, decodeDevice);
  });
}

Result<LocalCache> DecodeLocalCache(std::string_view json) {
  return decodeText<LocalCache>(json, kMaxCacheBytes, [](const oj& v, LocalCache& c) -> Status {
    // Unlike the reply decoders, this one refuses null: a cache text must hold an object.
    if (!v.is_object()) return Fail(typeError("cache", v, "object"));
    PV_TRY(readString(v, "device_id", c.device_id));
    PV_TRY(readString(v, "display_name", c.display_name));
    PV_TRY(readString(v, "machine_id", c.machine_id));
    PV_TRY(readString(v, "hostname", c.hostname));
    PV_TRY(readString(v, "platform", c.platform));
    PV_TRY(readTime(v, "last_handshake_at", c.last_handshake_at));
    PV_TRY(readList(v, "joined_rooms", c.joined_rooms, decodeRoomConfig));
    PV_TRY(readList(v, "available_rooms", c.available_rooms, decodeRoomAvailable));
    return Ok();
  });
}

Result<std::string> EncodeHandshakeRequest(const HandshakeRequest& r) {
  JsonWriter w;
  w.BeginObject().Field("machine_id", r.machine_id).Field("hostname", r.hostname).Field("platform", r.platform);
  writeOptional(w, "os_version", r.os_version);
  w.EndObject();
  return w.Finish();
}

Result<std::string> EncodeHandshakeResponse(const HandshakeResponse& r) {
  JsonWriter w;
  w.BeginObject().Field("device_id", r.device_id);
  writeOptional(w, "display_name", r.display_name);
  writeRooms(w, r.joined_rooms, r.available_rooms);
  w.EndObject();
  return w.Finish();
}

Result<std::string> EncodeRoom(const Room& r) {
  JsonWriter w;
  writeRoom(w, r);
  return w.Finish();
}

// Writes a bare array, while DecodeRoomList reads an object with the array under "items"; the
// output needs that wrapping before it can be decoded there.
Result<std::string> EncodeRoomList(const std::vector<RoomListItem>& items) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& it : items) {
    w.BeginObject().Key("room");
    writeRoom(w, it.room);
    w.Key("device_count").Int(it.device_count).EndObject();
  }
  w.EndArray();
  return w.Finish();
}

Result<std::string> EncodeDevice(const Device& d) {
  JsonWriter w;
  writeDevice(w, d);
  return w.Finish();
}

Result<std::string> EncodeDevicesResponse(const DevicesResponse& r) {
  JsonWriter w;
  w.BeginObject().Key("items").BeginArray();
  for (const auto& d : r.items) writeDevice(w, d);
  w.EndArray().EndObject();
  return w.Finish();
}

Result<std::string> EncodeLocalCache(const LocalCache& c) {
  JsonWriter w;
  w.BeginObject().Field("device_id", c.device_id);
  writeOptional(w, "display_name", c.display_name);
  w.Field("machine_id", c.machine_id).Field("hostname", c.hostname).Field("platform", c.platform);
  writeTime(w, "last_handshake_at", c.last_handshake_at);
  writeRooms(w, c.joined_rooms, c.available_rooms);
  w.EndObject();
  return w.Finish();
}

// Returns 0 for empty or malformed text, a non-object, and a bandwidth_kbps that is missing, not
// an integer or not positive. Callers cannot tell these cases apart.
int64_t ParseDeviceBandwidthBps(std::string_view settings) {
  if (settings.empty()) return 0;
  auto v = ParseOrderedJson(settings, kMaxReplyBytes);
  if (!v || !v->is_object()) return 0;
  int64_t kbps = 0;
  if (!readInt64(*v, "bandwidth_kbps", kbps) || kbps <= 0) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // One kilobit is 1000 bits or 125 bytes, so 8000 kbps gives 1,000,000 bytes per second.
  // Comparing with kMax / 125 before multiplying avoids signed overflow, and larger values are
  // capped at kMax.
  return kbps > kMax / 125 ? kMax : kbps * 125;
}

}  // namespace pelorvane::folder
