// Internal: the field tables behind EncodeJson/DecodeJson. Included only by
// this package's .cpp files.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "common/json_value.h"
#include "common/record_json.h"

namespace pelorvane::common::codec {

using json = nlohmann::json;

struct DecodeState {
  bool strict = false;  // unknown keys are errors
  Error first;          // the first error; decoding goes on after it
  void fail(Error e) {
    if (!first) first = std::move(e);
  }
};

Error typeError(const json& v, std::string_view field, std::string_view want);

// Scalars. null leaves the target unchanged.
void readValue(const json& v, std::string& out, DecodeState& st, std::string_view field);
void readValue(const json& v, int64_t& out, DecodeState& st, std::string_view field);
void readValue(const json& v, uint64_t& out, DecodeState& st, std::string_view field);
void readValue(const json& v, double& out, DecodeState& st, std::string_view field);
void readValue(const json& v, bool& out, DecodeState& st, std::string_view field);
// Byte strings: padded standard base64; null empties.
void readValue(const json& v, Bytes& out, DecodeState& st, std::string_view field);
// Kept as it is.
void readValue(const json& v, JsonValue& out, DecodeState& st, std::string_view field);
void readValue(const json& v, std::map<std::string, int64_t>& out, DecodeState& st, std::string_view field);

void writeValue(JsonWriter& w, const std::string& v);
void writeValue(JsonWriter& w, int64_t v);
void writeValue(JsonWriter& w, uint64_t v);
void writeValue(JsonWriter& w, double v);
void writeValue(JsonWriter& w, bool v);
void writeValue(JsonWriter& w, const Bytes& v);
void writeValue(JsonWriter& w, const JsonValue& v);
void writeValue(JsonWriter& w, const std::map<std::string, int64_t>& v);

inline bool isZero(const std::string& v) { return v.empty(); }
inline bool isZero(int64_t v) { return v == 0; }
inline bool isZero(uint64_t v) { return v == 0; }
inline bool isZero(double v) { return v == 0; }
inline bool isZero(bool v) { return !v; }
inline bool isZero(const JsonValue& v) { return v.IsNull(); }
template <class T>
bool isZero(const std::vector<T>& v) {
  return v.empty();
}
template <class K, class V>
bool isZero(const std::map<K, V>& v) {
  return v.empty();
}
template <class T>
bool isZero(const std::optional<T>& v) {
  return !v.has_value();
}

// Lists: an array replaces the list, null empties it.
template <class T>
void readValue(const json& v, std::vector<T>& out, DecodeState& st, std::string_view field) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) {
    st.fail(typeError(v, field, "list"));
    return;
  }
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    out.emplace_back();
    readValue(e, out.back(), st, field);
  }
}
template <class T>
void writeValue(JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v) writeValue(w, e);
  w.EndArray();
}

// Optional members: null makes them absent, a value makes them present.
template <class T>
void readValue(const json& v, std::optional<T>& out, DecodeState& st, std::string_view field) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  readValue(v, *out, st, field);
}
template <class T>
void writeValue(JsonWriter& w, const std::optional<T>& v) {
  if (v)
    writeValue(w, *v);
  else
    w.Null();
}

enum class Omit : uint8_t { Never, Empty };

template <class R>
struct Field {
  std::string_view key;
  Omit omit = Omit::Never;
  std::function<void(JsonWriter&, const R&)> write;
  std::function<bool(const R&)> empty;
  std::function<void(const json&, R&, DecodeState&)> read;
};

template <class R, class T>
Field<R> F(std::string_view key, T R::*m, Omit omit = Omit::Never) {
  Field<R> f;
  f.key = key;
  f.omit = omit;
  f.write = [m](JsonWriter& w, const R& r) { writeValue(w, r.*m); };
  if constexpr (requires(const T& t) { isZero(t); }) {
    f.empty = [m](const R& r) { return isZero(r.*m); };
  } else {
    f.empty = [](const R&) { return false; };
  }
  f.read = [m, key](const json& v, R& r, DecodeState& st) { readValue(v, r.*m, st, key); };
  return f;
}
template <class R, class T>
Field<R> Opt(std::string_view key, T R::*m) {
  return F(key, m, Omit::Empty);
}

// True when key names the field key: equal bytes, or equal after folding
// letter case as the peers' decoder folds it (ASCII letters, and the two
// non-ASCII runes that fold to "s" and "k").
bool keyFoldEqual(std::string_view key, std::string_view fieldKey);

template <class R>
const Field<R>* matchField(const std::vector<Field<R>>& fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  for (const auto& f : fields)
    if (keyFoldEqual(key, f.key)) return &f;
  return nullptr;
}

Error unknownKeyError(std::string_view key);

template <class R>
void readRecord(const json& v, R& r, DecodeState& st, const std::vector<Field<R>>& fields, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    st.fail(typeError(v, field, "object"));
    return;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Field<R>* f = matchField(fields, it.key());
    if (!f) {
      if (st.strict) st.fail(unknownKeyError(it.key()));
      continue;
    }
    f->read(it.value(), r, st);
  }
}

template <class R>
void writeRecord(JsonWriter& w, const R& r, const std::vector<Field<R>>& fields) {
  w.BeginObject();
  for (const auto& f : fields) {
    if (f.omit == Omit::Empty && f.empty(r)) continue;
    w.Key(f.key);
    f.write(w, r);
  }
  w.EndObject();
}

template <class R>
Result<std::string> encodeRecord(const R& r) {
  JsonWriter w;
  writeValue(w, r);
  return w.Finish();
}

template <class R>
Status decodeRecord(const json& v, R& r, bool strict) {
  DecodeState st;
  st.strict = strict;
  readValue(v, r, st, "");
  if (st.first) return Fail(st.first);
  return Ok();
}

// Re-encodes a generic payload and checks the text against a byte limit.
// Fails with `overLimit` when the text is longer or cannot be written.
Status checkEncodedSize(const json& v, size_t maxBytes, const Error& overLimit);

}  // namespace pelorvane::common::codec

namespace pelorvane::common {

template <class R>
Result<std::string> EncodeJson(const R& record) {
  return codec::encodeRecord(record);
}
template <class R>
Status DecodeJson(const nlohmann::json& value, R& record, bool strict) {
  return codec::decodeRecord(value, record, strict);
}

}  // namespace pelorvane::common

// Declares the codec of a record (in the record's namespace, so that lists
// and optionals of it find it).
#define PV_RECORD_CODEC_DECL(R)                                                      \
  void writeValue(::pelorvane::JsonWriter& w, const R& r);                           \
  void readValue(const nlohmann::json& v, R& r, ::pelorvane::common::codec::DecodeState& st, \
                 std::string_view field)

// Defines the codec of a record from its field table and instantiates
// EncodeJson/DecodeJson for it. Use inside namespace pelorvane::common.
#define PV_RECORD_CODEC(R, ...)                                                                   \
  static const std::vector<::pelorvane::common::codec::Field<R>>& R##_fields() {                  \
    using namespace ::pelorvane::common::codec;                                                   \
    static const std::vector<Field<R>> fields = {__VA_ARGS__};                                    \
    return fields;                                                                                \
  }                                                                                               \
  void writeValue(::pelorvane::JsonWriter& w, const R& r) {                                       \
    ::pelorvane::common::codec::writeRecord(w, r, R##_fields());                                  \
  }                                                                                               \
  void readValue(const nlohmann::json& v, R& r, ::pelorvane::common::codec::DecodeState& st,      \
                 std::string_view field) {                                                        \
    ::pelorvane::common::codec::readRecord(v, r, st, R##_fields(), field);                        \
  }                                                                                               \
  template Result<std::string> EncodeJson<R>(const R& record);                                   \
  template Status DecodeJson<R>(const nlohmann::json& value, R& record, bool strict);
