/*
 * Converts the handshake request and reply between records and JSON. Encoding writes the keys in a
 * fixed order. Decoding parses the text once, then runs a list of field readers, each bound to one
 * member of the record, over the object; the first that fails ends the decoding with an error.
 */
#include "core/tunnel/handshake.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <vector>

#include "base/json.h"
#include "core/tunnel/bounds.h"

namespace pelorvane::core::tunnel {

namespace {

using nlohmann::json;

// Folds A to Z only, byte by byte, whatever the locale: "Token" matches "token", while bytes
// outside ASCII have to be equal.
bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct FieldReader {
  std::string_view key;
  std::function<Status(const json&)> read;
};

template <class T, class Get>
FieldReader field(std::string_view key, T& out, Get get) {
  // The closure keeps a reference to out, so the record must outlive the reader; out changes only
  // when get succeeds.
  return {key, [&out, get, key](const json& v) -> Status {
            auto r = get(v);
            if (!r) return Fail(Error::Wrap(r.error(), fmt::format("field \"{}\"", key)));
            out = *r;
            return Ok();
          }};
}

FieldReader str(std::string_view key, std::string& out) { return field(key, out, AsString<json>); }
FieldReader u64(std::string_view key, uint64_t& out) { return field(key, out, AsUint64<json>); }
FieldReader i64(std::string_view key, int64_t& out) { return field(key, out, AsInt64<json>); }
FieldReader boolean(std::string_view key, bool& out) { return field(key, out, AsBool<json>); }

Status decodeObject(std::string_view text, std::initializer_list<FieldReader> fields) {
  auto v = ParseJson(text, kMaxHandshakeBody);
  if (!v) return Fail(v.error());
  // A bare null leaves the defaults in place, so a null reply decodes as ok = false with an empty
  // error.
  if (v->is_null()) return Ok();
  if (!v->is_object()) return Fail(Error::Wrap(ErrJsonType, fmt::format("expected object, got {}", JsonTypeName(*v))));
  for (const FieldReader& f : fields) {
    const json* value = nullptr;
    if (auto it = v->find(f.key); it != v->end()) {
      value = &*it;
    } else {
      // The parsed object iterates in sorted key order, so of "TOKEN" and "Token" the first is
      // used.
      for (auto it2 = v->begin(); it2 != v->end(); ++it2) {
        if (foldEqual(it2.key(), f.key)) {
          value = &*it2;
          break;
        }
      }
    }
    // An exact key holding null still wins: {"token":null,"Token":"x"} leaves token empty.
    if (!value || value->is_null()) continue;
    // Earlier fields may be filled by now; both decoders drop the record on failure.
    if (auto st = f.read(*value); !st) return st;
  }
  return Ok();
}

}  // namespace

std::string EncodeHandshakeReq(const HandshakeReq& req) {
  JsonWriter w;
  w.BeginObject()
      .Field("client_id", req.client_id)
      .Key("tunnel_id")
      .Uint(req.tunnel_id)
      .Key("peer_tunnel")
      .Uint(req.peer_tunnel)
      .Field("token", req.token)
      .Field("task_id", req.task_id);
  if (req.probe) w.Field("probe", true);
  // Only 0 is left out; a negative size is written as it is.
  if (req.probe_bytes != 0) w.Key("probe_bytes").Int(req.probe_bytes);
  w.EndObject();
  return w.str();
}

std::string EncodeHandshakeRsp(const HandshakeRsp& rsp) {
  JsonWriter w;
  w.BeginObject().Field("ok", rsp.ok).Key("peer_tunnel_id").Uint(rsp.peer_tunnel_id);
  if (!rsp.error.empty()) w.Field("error", rsp.error);
  w.EndObject();
  return w.str();
}

Result<HandshakeReq> DecodeHandshakeReq(std::string_view text) {
  HandshakeReq r;
  if (auto st = decodeObject(text, {str("client_id", r.client_id), u64("tunnel_id", r.tunnel_id),
                                    u64("peer_tunnel", r.peer_tunnel), str("token", r.token),
                                    str("task_id", r.task_id), boolean("probe", r.probe),
                                    i64("probe_bytes", r.probe_bytes)});
      !st)
    return Fail(st.error());
  return r;
}

Result<HandshakeRsp> DecodeHandshakeRsp(std::string_view text) {
  HandshakeRsp r;
  if (auto st = decodeObject(text, {boolean("ok", r.ok), u64("peer_tunnel_id", r.peer_tunnel_id),
                                    str("error", r.error)});
      !st)
    return Fail(st.error());
  return r;
}

}  // namespace pelorvane::core::tunnel
