/*
 * Turns a folder-sync message into envelope JSON and back. Outgoing, the payload is already
 * encoded as text when the envelope is built, and MarshalEnvelope puts that text in as it stands.
 * Incoming, both parse functions end in one streaming read: EnvelopeReader fills the fields
 * directly and gathers the payload in a separate writer, joined to the envelope once the read has
 * succeeded. The protocol version is compared only in DecodePayload, so an envelope of another
 * version still parses.
 */
#include "folder/sync/envelope.h"

#include <bitset>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "folder/sync/sax_reader.h"

namespace pelorvane::folder {

const Error ErrUnsupportedProtocolVersion = Error::New("folder: unsupported protocol version");

// Takes the payload as a Result so NewEnvelope can hand over MarshalPayload's outcome unopened.
// Room and sender are checked first, so their error wins over a failed payload. An empty toDevice
// is accepted, and type is stored unchecked: an unknown one is refused in envelopeTypeToSignal.
Result<MessageEnvelope> newEnvelopeRaw(std::string_view type, std::string_view roomID, std::string_view fromDevice,
                                       std::string_view toDevice, Result<std::string> payload) {
  if (roomID.empty() || fromDevice.empty()) return Fail("NewEnvelope: empty roomID or fromDevice");
  if (!payload) return Fail(Error::Wrap(payload.error(), "NewEnvelope: marshal payload"));
  MessageEnvelope env;
  env.ProtocolVer = kProtocolVersion;
  env.Type = std::string(type);
  env.RoomID = std::string(roomID);
  env.FromDevice = std::string(fromDevice);
  env.ToDevice = std::string(toDevice);
  env.Payload = std::move(*payload);
  return env;
}

namespace {

// The version is compared before target and payload are looked at, so a payload of another version
// is never decoded under this version's rules. Empty text is decoded as null.
template <class P>
Status decode(const MessageEnvelope* env, P* target) {
  if (!env) return Fail("DecodePayload: nil envelope");
  if (env->ProtocolVer != kProtocolVersion) {
    return Fail(Error::Detailed(ErrUnsupportedProtocolVersion,
                                fmt::format("got={} want={}", env->ProtocolVer, kProtocolVersion)));
  }
  if (!target) return Fail("DecodePayload: nil target");
  return UnmarshalPayload(env->Payload.empty() ? std::string_view("null") : std::string_view(env->Payload), *target);
}

}  // namespace

Status DecodePayload(const MessageEnvelope* env, IndexPayload* target) { return decode(env, target); }
Status DecodePayload(const MessageEnvelope* env, ClusterConfigPayload* target) { return decode(env, target); }
Status DecodePayload(const MessageEnvelope* env, RequestPayload* target) { return decode(env, target); }
Status DecodePayload(const MessageEnvelope* env, ResponsePayload* target) { return decode(env, target); }

// A closed list: a new envelope type needs its own line here, or it fails as unknown.
Result<std::string> envelopeTypeToSignal(std::string_view type) {
  if (type == kTypeIndex) return std::string("folder_sync_index");
  if (type == kTypeIndexUpdate) return std::string("folder_sync_index_update");
  if (type == kTypeRequest) return std::string("folder_sync_request");
  if (type == kTypeResponse) return std::string("folder_sync_response");
  if (type == kTypeClusterConfig) return std::string("folder_sync_cluster_config");
  std::string q;
  AppendJsonString(q, type);
  return Failf("envelopeTypeToSignal: unknown type {}", q);
}

Result<std::string> MarshalEnvelope(const MessageEnvelope& env) {
  JsonWriter w;
  w.BeginObject().Key("protocol_ver").Uint(env.ProtocolVer).Field("type", env.Type).Field("room_id", env.RoomID);
  w.Field("from_device", env.FromDevice);
  if (!env.ToDevice.empty()) w.Field("to_device", env.ToDevice);
  // Payload already holds JSON, so Raw puts it in as a value; as a string field it would arrive
  // quoted. Empty text becomes null, since a key with nothing after it is not valid JSON.
  w.Key("payload").Raw(env.Payload.empty() ? std::string_view("null") : std::string_view(env.Payload));
  w.EndObject();
  return w.Finish();
}

namespace {

using json = nlohmann::json;

// Reads the envelope object in one pass; the payload's value is written
// again as compact text while it streams by.
class EnvelopeReader : public sync_internal::SaxReader {
 public:
  explicit EnvelopeReader(MessageEnvelope& out) : out_(out) {}
  bool sawNull = false;

  bool null() override {
    // A bare null as the whole text does not stop the read; ParseSignalFolderSyncText turns it
    // into the same nil payload failure that the json form gives.
    if (depth_ == 0) {
      sawNull = true;
      return true;
    }
    if (capturing()) return cap_.Null(), true;
    return field(json());
  }
  bool boolean(bool v) override { return capturing() ? (cap_.Bool(v), true) : field(json(v)); }
  bool number_integer(number_integer_t v) override { return capturing() ? (cap_.Int(v), true) : field(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return capturing() ? (cap_.Uint(v), true) : field(json(v)); }
  bool number_float(number_float_t v, const string_t& text) override {
    // The number's own text is copied, so 1.50 inside a payload is not reformatted by a trip
    // through double.
    return capturing() ? (cap_.Raw(text), true) : field(json(v));
  }
  bool string(string_t& v) override { return capturing() ? (cap_.String(v), true) : field(json(std::move(v))); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(true); }
  bool end_array() override { return close(false); }

  bool key(string_t& k) override {
    if (capturing()) return cap_.Key(k), true;
    if (depth_ != 1) return true;  // inside an unknown member
    if (!keys_.insert(k).second) return fail(Error::Wrap(ErrJsonDuplicateKey, fmt::format("key \"{}\"", k)));
    static constexpr std::string_view known[] = {"protocol_ver", "type", "room_id", "from_device", "to_device",
                                                 "payload"};
    key_ = -1;
    // key_ becomes the index in known, and open and field test those numbers: 0 is protocol_ver, 5
    // is payload. Reordering the list means changing them too. No match leaves -1, and the value
    // is skipped.
    for (size_t i = 0; i < std::size(known); i++) {
      if (known[i] == k) key_ = static_cast<int>(i);
    }
    name_ = k;
    return true;
  }


  Result<std::string> payload() const {
    if (!havePayload_) return std::string("null");
    return cap_.Finish();
  }

 private:
  bool capturing() const { return capDepth_ > 0; }

  bool open(bool object) {
    // Tested before depth_ grows, so exactly kMaxEnvelopeDepth levels pass. The envelope object is
    // one of them, which leaves kMaxPayloadDepth for the payload.
    if (depth_ >= kMaxEnvelopeDepth) {
      return fail(Error::Wrap(ErrJsonTooDeep, fmt::format("json: more than {} nested levels", kMaxEnvelopeDepth)));
    }
    if (depth_ == 0) {
      if (!object) return fail(Error::Wrap(ErrJsonType, "expected object, got array"));
      depth_ = 1;
      return true;
    }
    // Example: {"payload":{"a":[1]}}. The inner object starts at depth_ 1 with key_ 5 and sets
    // capDepth_ to 1, the array makes it 2, and the number goes to cap_. The two closes bring it
    // back to 0, which ends the capture.
    if (capDepth_ > 0 || (depth_ == 1 && key_ == 5)) {
      capDepth_++;
      object ? cap_.BeginObject() : cap_.BeginArray();
    } else if (depth_ == 1 && key_ >= 0) {
      return fail(Error::Wrap(Error::Wrap(ErrJsonType, object ? "got object" : "got array"),
                              fmt::format("field \"{}\"", name_)));
    }
    depth_++;
    return true;
  }

  bool close(bool object) {
    depth_--;
    if (capDepth_ > 0) {
      object ? cap_.EndObject() : cap_.EndArray();
      if (--capDepth_ == 0) {
        havePayload_ = true;
        key_ = -1;
      }
    }
    return true;
  }

  // A scalar member of the envelope itself (or of an unknown member).
  bool field(json v) {
    if (depth_ == 0) return fail(Error::Wrap(ErrJsonType, fmt::format("expected object, got {}", JsonTypeName(v))));
    if (depth_ != 1) return true;
    const int k = key_;
    key_ = -1;
    auto wrap = [&](const Error& e) { return fail(Error::Wrap(e, fmt::format("field \"{}\"", name_))); };
    if (k == 5) {  // a scalar payload
      JsonWriter w;
      w.Value(v);
      auto text = w.Finish();
      if (!text) return wrap(text.error());
      cap_ = JsonWriter();
      cap_.Raw(*text);
      havePayload_ = true;
      return true;
    }
    // null for a known field counts as absent and keeps the default; a null protocol_ver stays 0,
    // which DecodePayload then refuses.
    if (k < 0 || v.is_null()) return true;
    if (k == 0) {
      auto n = AsUint64(v);
      if (!n) return wrap(n.error());
      // Without this test the cast would wrap: 65538 would become 2, the version in use.
      if (*n > 0xffff) return wrap(Error::Wrap(ErrJsonRange, fmt::format("{} does not fit uint16", *n)));
      out_.ProtocolVer = static_cast<uint16_t>(*n);
      return true;
    }
    auto s = AsString(v);
    if (!s) return wrap(s.error());
    switch (k) {
      case 1: out_.Type = std::move(*s); break;
      case 2: out_.RoomID = std::move(*s); break;
      case 3: out_.FromDevice = std::move(*s); break;
      default: out_.ToDevice = std::move(*s); break;
    }
    return true;
  }

  MessageEnvelope& out_;
  int depth_ = 0;
  int capDepth_ = 0;
  int key_ = -1;
  std::string name_;
  bool havePayload_ = false;
  std::set<std::string, std::less<>> keys_;
  JsonWriter cap_;
};

}  // namespace

Result<MessageEnvelope> ParseSignalFolderSyncText(std::string_view text) {
  auto fail = [](const Error& e) { return Fail(Error::Wrap(e, "ParseSignalFolderSync: unmarshal envelope")); };
  if (text.size() > kMaxEnvelopeBytes) {
    return fail(Error::Wrap(ErrJsonTooLarge, fmt::format("{} bytes over the limit of {}", text.size(),
                                                         kMaxEnvelopeBytes)));
  }
  MessageEnvelope env;
  // The reader writes into env while it parses, so after an error env may be half filled; the
  // error is returned in its place.
  EnvelopeReader reader(env);
  if (auto st = sync_internal::runSax(text, reader); !st) return fail(st.error());
  if (reader.sawNull) return Fail("ParseSignalFolderSync: nil payload");
  auto payload = reader.payload();
  if (!payload) return fail(payload.error());
  env.Payload = std::move(*payload);
  return env;
}

Result<MessageEnvelope> ParseSignalFolderSync(const nlohmann::json* payload) {
  if (!payload || payload->is_null()) return Fail("ParseSignalFolderSync: nil payload");
  // Encoding and reading again puts this form under the same size, depth and type rules. A
  // repeated key cannot show up here, as a json object already holds one value per key.
  auto text = EncodeCompact(*payload);
  if (!text) return Fail(Error::Wrap(text.error(), "ParseSignalFolderSync: marshal"));
  return ParseSignalFolderSyncText(*text);
}

}  // namespace pelorvane::folder
