/*
 * Sends the folder's room and device requests to the account server over HTTP and turns the JSON
 * replies into typed results. Public calls build a path and, where needed, a JSON body, then go
 * through doJSON, which unwraps the reply's code, message and data; calls that return a value pass
 * the raw data on to decodeData. A refusal by the server travels as an ordinary Error whose text
 * carries status, code and message, and AsServerError reads them back from that text. The writer
 * in ToError and the parser in AsServerError must therefore change together.
 */
#include "folder/store/server_client.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "base/json.h"

namespace pelorvane::folder {

namespace {

using oj = nlohmann::ordered_json;

// The account responses' bound.
constexpr size_t kMaxReplyBytes = 1 << 20;
// Must equal the text of ErrServerError followed by the start of the detail that ToError formats;
// if either changes alone, AsServerError finds nothing.
constexpr std::string_view kServerPrefix = "folder server error: http=";

struct Envelope {
  std::string code;
  std::string message;
  std::string data;  // raw JSON; "" when absent
};

// A JSON null body gives an empty envelope, while an array, string or number is an error. Absent
// code or message stays "", which doJSON later reads as success or replaces with a code made from
// the status.
Result<Envelope> decodeEnvelope(std::string_view body) {
  auto v = ParseOrderedJson(body, kMaxReplyBytes);
  if (!v) return Fail(v.error());
  Envelope e;
  if (v->is_null()) return e;
  if (!v->is_object()) return Fail(Error::Detailed(ErrJsonType, fmt::format("expected object, got {}", JsonTypeName(*v))));
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"code", &e.code}, {"message", &e.message}}) {
    auto s = GetOptionalString(*v, key);
    if (!s) return Fail(s.error());
    if (*s) *out = std::move(**s);
  }
  // The data value is kept as JSON text in its original key order, so each call can decode it into
  // its own type. An explicit null becomes the text "null", not "", and so still reaches the
  // decoder.
  if (auto it = v->find("data"); it != v->end()) {
    auto raw = EncodeCompact(*it, JsonKeyOrder::Keep);
    if (!raw) return Fail(raw.error());
    e.data = std::move(*raw);
  }
  return e;
}

template <class T, class F>
Result<T> decodeData(const std::string& data, F&& decode) {
  // A successful reply without data yields a default-constructed T, so callers get an empty list
  // or blank struct rather than an error.
  if (data.empty()) return T{};
  auto r = decode(data);
  if (!r) return Fail(Error::Wrap(r.error(), "folder: decode data"));
  return r;
}

// The callback adds only the fields; the enclosing braces are written here. Writer errors surface
// at Finish.
Result<std::string> encode(const auto& write) {
  JsonWriter w;
  w.BeginObject();
  write(w);
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(Error::Wrap(text.error(), "folder: marshal request"));
  return text;
}

}  // namespace

const Error ErrServerError = Error::New("folder server error");

// Data is not part of the text, so it is lost once the struct becomes an Error.
Error ServerError::ToError() const {
  return Error::Detailed(ErrServerError, fmt::format("http={} code={} msg={}", HTTPStatus, Code, Message));
}

// Example: "folder server error: http=409 code=busy msg=try later" gives status 409, code "busy"
// and message "try later". Data stays empty.
std::optional<ServerError> AsServerError(const Error& err) {
  // Walks from the outermost error to its causes, so a server error is still found after callers
  // have wrapped it.
  for (Error e = err; e; e = e.Cause()) {
    const std::string& own = e.Own();
    // The identity check alone may also match a wrapper around the server error; the prefix picks
    // the link whose own text holds the fields.
    if (!own.starts_with(kServerPrefix) || !errors::Is(e, ErrServerError)) continue;
    std::string_view rest = std::string_view(own).substr(kServerPrefix.size());
    ServerError s;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), s.HTTPStatus);
    if (ec != std::errc()) return std::nullopt;
    rest.remove_prefix(p - rest.data());
    if (!rest.starts_with(" code=")) return std::nullopt;
    rest.remove_prefix(6);
    // The first " msg=" ends the code, so the message may contain that text itself.
    const size_t m = rest.find(" msg=");
    if (m == std::string_view::npos) return std::nullopt;
    s.Code = rest.substr(0, m);
    s.Message = rest.substr(m + 5);
    return s;
  }
  return std::nullopt;
}

// Trailing slashes are stripped because every request path starts with one; a base ending in "//"
// loses both.
ServerClient::ServerClient(std::string baseURL, std::shared_ptr<HTTPDoer> http, FolderLog logger)
    : baseURL_(std::move(baseURL)), http_(std::move(http)), logger_(std::move(logger)) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

// Sets data only on success; callers that need no result pass nullptr. Without a body, no
// Content-Type is sent.
Status ServerClient::doJSON(const Context& ctx, std::string_view method, std::string_view path,
                            const std::optional<std::string>& body, std::string* data) const {
  http::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back("Accept", "application/json");
  // A larger reply fails the call before anything is decoded.
  req.maxBodyBytes = kMaxReplyBytes;
  if (!http_) return Fail(Error::New("folder: no HTTP client"));
  // Send failures, cut bodies and the account client's refusals (its
  // session-expired error for a 401 among them) come back unchanged.
  auto resp = http_->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (logger_) logger_(fmt::format("[folder] {} {} → {} ({} bytes)", method, path, resp->status, resp->body.size()));

  Envelope env;
  // A decoding failure is held back until the status is known, since it matters only below 400. An
  // empty body counts as decoded, with an empty envelope.
  bool decoded = true;
  Error decodeErr;
  if (!resp->body.empty()) {
    auto e = decodeEnvelope(resp->body);
    if (e) {
      env = std::move(*e);
    } else {
      decoded = false;
      decodeErr = e.error();
    }
  }
  if (resp->status < 400) {
    // A page of a proxy answering 200 is no success.
    if (!decoded) return Fail(Error::Wrap(decodeErr, "folder: decode envelope"));
    // A status below 400 is not enough: a 200 reply with code "denied" still fails as a server
    // error with http=200.
    if (env.code.empty() || env.code == "ok") {
      if (data) *data = std::move(env.data);
      return Ok();
    }
    return Fail(ServerError{resp->status, env.code, env.message, env.data}.ToError());
  }
  // Error replies need no valid envelope. A 502 with an HTML page becomes code "http_502" with an
  // empty message.
  std::string code = env.code.empty() ? fmt::format("http_{}", resp->status) : env.code;
  return Fail(ServerError{resp->status, std::move(code), env.message, env.data}.ToError());
}

Result<HandshakeResponse> ServerClient::Handshake(const Context& ctx, const HandshakeRequest& r) const {
  auto body = EncodeHandshakeRequest(r);
  if (!body) return Fail(Error::Wrap(body.error(), "folder: marshal request"));
  std::string data;
  if (auto st = doJSON(ctx, "POST", "/api/pv/folder/device-handshake", *body, &data); !st) return Fail(st.error());
  return decodeData<HandshakeResponse>(data, DecodeHandshakeResponse);
}

Result<std::vector<RoomListItem>> ServerClient::ListRooms(const Context& ctx, bool archived) const {
  std::string data;
  const char* path = archived ? "/api/pv/folder/rooms?archived=true" : "/api/pv/folder/rooms";
  if (auto st = doJSON(ctx, "GET", path, std::nullopt, &data); !st) return Fail(st.error());
  return decodeData<std::vector<RoomListItem>>(data, DecodeRoomList);
}

Result<Room> ServerClient::CreateRoom(const Context& ctx, std::string_view deviceID,
                                      std::string_view displayName) const {
  // Refused locally, before any request is sent.
  if (deviceID.empty()) return Fail(Error::New("folder: CreateRoom needs deviceID (do handshake first)"));
  auto body = encode([&](JsonWriter& w) { w.Field("display_name", displayName); });
  if (!body) return Fail(body.error());
  std::string data;
  // The device id travels in the query and the name in the body; escaping keeps characters such as
  // "&" in the id from starting another parameter.
  const std::string path = "/api/pv/folder/rooms?device_id=" + http::QueryEscape(deviceID);
  if (auto st = doJSON(ctx, "POST", path, *body, &data); !st) return Fail(st.error());
  return decodeData<Room>(data, DecodeRoom);
}

Status ServerClient::PatchRoom(const Context& ctx, std::string_view roomID, std::string_view displayName) const {
  auto body = encode([&](JsonWriter& w) { w.Field("room_id", roomID).Field("display_name", displayName); });
  if (!body) return Fail(body.error());
  return doJSON(ctx, "PATCH", "/api/pv/folder/rooms", *body, nullptr);
}

Status ServerClient::ArchiveRoom(const Context& ctx, std::string_view roomID) const {
  return doJSON(ctx, "DELETE", "/api/pv/folder/rooms?room_id=" + http::QueryEscape(roomID), std::nullopt, nullptr);
}

Status ServerClient::UnarchiveRoom(const Context& ctx, std::string_view roomID) const {
  auto body = encode([&](JsonWriter& w) { w.Field("room_id", roomID); });
  if (!body) return Fail(body.error());
  return doJSON(ctx, "POST", "/api/pv/folder/rooms/unarchive", *body, nullptr);
}

// Settings is JSON text and is parsed first, so that it is embedded as a JSON value rather than a
// quoted string. Empty settings omit the key; malformed ones fail before anything is sent.
Status ServerClient::JoinRoom(const Context& ctx, std::string_view roomID, std::string_view deviceID,
                              std::string_view localPath, std::string_view settings) const {
  std::optional<oj> parsed;
  if (!settings.empty()) {
    auto v = ParseOrderedJson(settings, kMaxReplyBytes);
    // Wrapped twice so the failure reads like those from encode, with "settings" naming the part
    // at fault.
    if (!v) return Fail(Error::Wrap(Error::Wrap(v.error(), "settings"), "folder: marshal request"));
    parsed = std::move(*v);
  }
  auto body = encode([&](JsonWriter& w) {
    w.Field("room_id", roomID).Field("device_id", deviceID).Field("local_path", localPath);
    if (parsed) w.Key("settings").Value(*parsed);
  });
  if (!body) return Fail(body.error());
  return doJSON(ctx, "POST", "/api/pv/folder/rooms/join", *body, nullptr);
}

Status ServerClient::LeaveRoom(const Context& ctx, std::string_view roomID, std::string_view deviceID) const {
  auto body = encode([&](JsonWriter& w) { w.Field("room_id", roomID).Field("device_id", deviceID); });
  if (!body) return Fail(body.error());
  return doJSON(ctx, "POST", "/api/pv/folder/rooms/leave", *body, nullptr);
}

Result<DevicesResponse> ServerClient::ListDevices(const Context& ctx) const {
  std::string data;
  if (auto st = doJSON(ctx, "GET", "/api/pv/folder/devices", std::nullopt, &data); !st) return Fail(st.error());
  return decodeData<DevicesResponse>(data, DecodeDevicesResponse);
}

Status ServerClient::PatchDeviceDisplayName(const Context& ctx, std::string_view deviceID,
                                            std::string_view displayName) const {
  auto body = encode([&](JsonWriter& w) { w.Field("device_id", deviceID).Field("display_name", displayName); });
  if (!body) return Fail(body.error());
  return doJSON(ctx, "PATCH", "/api/pv/folder/devices", *body, nullptr);
}

Status ServerClient::RemoveDevice(const Context& ctx, std::string_view deviceID) const {
  return doJSON(ctx, "DELETE", "/api/pv/folder/devices?device_id=" + http::QueryEscape(deviceID), std::nullopt,
                nullptr);
}

}  // namespace pelorvane::folder
