/*
 * Converts between JSON values and the field types that records are made of. The readValue
 * overloads check the JSON type, store the result in out and report trouble through the
 * DecodeState instead of a return value; the writeValue overloads send the same types to a
 * JsonWriter. keyFoldEqual matches a received key to a field's key, and checkEncodedSize measures
 * a value before it is decoded.
 */
#include "common/record_codec.h"

#include <cmath>
#include <limits>

namespace pelorvane::common::codec {

// An empty field name stands for a value outside any named field, so the text then leaves the
// field out.
Error typeError(const json& v, std::string_view field, std::string_view want) {
  if (field.empty()) return Error::Format("json: cannot decode {} into {}", JsonTypeName(v), want);
  return Error::Format("json: cannot decode {} into field \"{}\" of type {}", JsonTypeName(v), field, want);
}

Error unknownKeyError(std::string_view key) { return Error::Format("json: unknown field \"{}\"", key); }

void readValue(const json& v, std::string& out, DecodeState& st, std::string_view field) {
  // Null leaves out as it was, so a field keeps its earlier or default value. The overloads for
  // numbers and true/false do the same; those for bytes and maps clear out instead, and a
  // JsonValue becomes null.
  if (v.is_null()) return;
  if (!v.is_string()) return st.fail(typeError(v, field, "text"));
  out = v.get_ref<const std::string&>();
}

namespace {

// A number as a signed integer. Values held as doubles count when they are
// whole and in range, as the peers' decoder reads them after re-encoding.
bool toInt64(const json& v, int64_t& out) {
  // is_number_integer is also true for unsigned values, so they are excluded here and get their
  // own range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = int64_t(u);
    return true;
  }
  double d = v.get<double>();
  // 3.0 is read as 3, while 3.5, infinity and NaN are refused.
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // The upper bound is 2^63 and exclusive, because the largest int64_t, 2^63 - 1, has no exact
  // double. The lower bound, -2^63, is exact and allowed. Converting a double outside this range
  // would be undefined behaviour.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  out = int64_t(d);
  return true;
}

bool toUint64(const json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return false;
    out = uint64_t(i);
    return true;
  }
  double d = v.get<double>();
  // signbit refuses negative numbers and also -0.0, which toInt64 accepts as 0.
  if (!std::isfinite(d) || std::trunc(d) != d || std::signbit(d)) return false;
  // 2^64 is the first double too large for uint64_t, hence the exclusive bound.
  if (d >= 18446744073709551616.0) return false;
  out = uint64_t(d);
  return true;
}

}  // namespace

void readValue(const json& v, int64_t& out, DecodeState& st, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_number()) return st.fail(typeError(v, field, "integer"));
  if (!toInt64(v, out)) return st.fail(Error::Format("json: number out of range for integer field \"{}\"", field));
}

void readValue(const json& v, uint64_t& out, DecodeState& st, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_number()) return st.fail(typeError(v, field, "unsigned integer"));
  if (!toUint64(v, out))
    return st.fail(Error::Format("json: number out of range for unsigned field \"{}\"", field));
}

void readValue(const json& v, double& out, DecodeState& st, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_number()) return st.fail(typeError(v, field, "number"));
  out = v.get<double>();
}

void readValue(const json& v, bool& out, DecodeState& st, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return st.fail(typeError(v, field, "true/false"));
  out = v.get<bool>();
}

void readValue(const json& v, Bytes& out, DecodeState& st, std::string_view field) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_string()) return st.fail(typeError(v, field, "base64 bytes"));
  auto decoded = Base64Decode(v.get_ref<const std::string&>());
  // The decoder's own error is kept and wrapped with the field name.
  if (!decoded) return st.fail(Error::Wrap(decoded.error(), fmt::format("json: field \"{}\"", field)));
  out = std::move(*decoded);
}

// Accepts every JSON type, so it has nothing to report and leaves the state unused.
void readValue(const json& v, JsonValue& out, DecodeState&, std::string_view) { out = JsonValue(v); }

void readValue(const json& v, std::map<std::string, int64_t>& out, DecodeState& st, std::string_view field) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) return st.fail(typeError(v, field, "object"));
  // out[key] creates the entry before the value is read, so {"a":null} yields a = 0. Entries
  // already in out are not removed. Errors name the map's field, not the key inside it, and the
  // loop goes on after a bad member.
  for (auto it = v.begin(); it != v.end(); ++it) readValue(it.value(), out[it.key()], st, field);
}

void writeValue(JsonWriter& w, const std::string& v) { w.String(v); }
void writeValue(JsonWriter& w, int64_t v) { w.Int(v); }
void writeValue(JsonWriter& w, uint64_t v) { w.Uint(v); }
void writeValue(JsonWriter& w, double v) { w.Double(v); }
void writeValue(JsonWriter& w, bool v) { w.Bool(v); }
void writeValue(JsonWriter& w, const Bytes& v) { w.Bytes(std::span<const uint8_t>(v.data(), v.size())); }
void writeValue(JsonWriter& w, const JsonValue& v) {
  auto text = v.Encode();
  if (text)
    w.Raw(*text);
  else
    w.Value(v.get());  // lets the writer report the error
}
void writeValue(JsonWriter& w, const std::map<std::string, int64_t>& v) {
  w.BeginObject();
  // std::map iterates in key order, so equal maps are written as equal texts.
  for (const auto& [k, n] : v) w.Key(k).Int(n);
  w.EndObject();
}

// Compares without regard to letter case, including the two non-ASCII characters that fold to
// ASCII letters. i moves by the bytes of the received character and j by one: a key that starts
// with U+017F followed by "tep" matches "step", ending at i = 5 and j = 4. fieldKey has to be
// ASCII, since a non-ASCII byte in it matches nothing.
bool keyFoldEqual(std::string_view key, std::string_view fieldKey) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < fieldKey.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    char want = fieldKey[j];
    if (c < 0x80) {
      char lc = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
      char lw = (want >= 'A' && want <= 'Z') ? char(want - 'A' + 'a') : want;
      if (lc != lw) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F folds to s
      if (want != 's' && want != 'S') return false;
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A folds to k
      if (want != 'k' && want != 'K') return false;
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  // Both texts must be used up, otherwise "ste" would match "step".
  return i == key.size() && j == fieldKey.size();
}

// Exactly maxBytes still passes. A value that cannot be encoded at all gets the same overLimit
// error as one that is too long.
Status checkEncodedSize(const json& v, size_t maxBytes, const Error& overLimit) {
  auto text = EncodeCompact(v);
  if (!text || text->size() > maxBytes) return Fail(overLimit);
  return Ok();
}

}  // namespace pelorvane::common::codec
