// JSON text the way the peers' encoder writes it, and bounded, non-throwing
// readers over nlohmann::json.
//
// The writer reproduces the peers' compact encoding byte for byte wherever
// text is compared, signed or digested: "<", ">", "&", U+2028 and U+2029 are
// escaped, control characters become \u00XX (except \n \r \t), invalid UTF-8
// becomes \ufffd, bytes are padded standard base64, integers are exact to 64
// bits and floats use the shortest round-trip digits ('f' form for
// 1e-6 <= |x| < 1e21, else 'e' form with a cleaned exponent: 1e+21, 1e-7).
//
// Include <nlohmann/json.hpp> in the .cpp that builds or inspects values.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane {

// Fixed errors of the JSON code, compared with errors::Is.
extern const Error ErrJsonTooLarge;     // "JSON input too large"
extern const Error ErrJsonTooDeep;      // "JSON nesting too deep"
extern const Error ErrJsonSyntax;       // "invalid JSON"
extern const Error ErrJsonDuplicateKey; // "duplicate key"
extern const Error ErrJsonUnknownKey;   // "unknown field"
extern const Error ErrJsonMissing;      // "missing field"
extern const Error ErrJsonType;         // "wrong JSON type"
extern const Error ErrJsonRange;        // "number out of range"
extern const Error ErrJsonUnsupported;  // "unsupported value" (NaN, infinities)
// Errors read "<detail>: <fixed error>", e.g. 'field "size": expected number, got string: wrong JSON type'.

// ---------------------------------------------------------------- writing

// Streaming writer of compact JSON. Records write their fields in record
// order, deciding omit-empty themselves:
//
//   JsonWriter w;
//   w.BeginObject().Key("type").String("join").Key("size").Int(n).EndObject();
//   Result<std::string> text = w.Finish();
//
// Misuse (a value where a key is due, unbalanced containers, NaN) sets a
// sticky error that Finish() reports; calls after an error are ignored.
class JsonWriter {
 public:
  JsonWriter() = default;

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);  // NaN and infinities set ErrJsonUnsupported
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Pre-encoded JSON inserted verbatim (the caller vouches for it).
  JsonWriter& Raw(std::string_view json);
  // Bytes as padded standard base64 in a JSON string.
  JsonWriter& Bytes(std::span<const uint8_t> b);
  JsonWriter& Bytes(std::string_view b);
  // A generic value in compact form (object keys of nlohmann::json sorted,
  // ordered_json in its own order).
  JsonWriter& Value(const nlohmann::json& v);
  JsonWriter& Value(const nlohmann::ordered_json& v);

  // Convenience: Key(k) followed by the value.
  JsonWriter& Field(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, bool v) { return Key(k).Bool(v); }
  JsonWriter& Field(std::string_view k, int v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, long v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, long long v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, unsigned v) { return Key(k).Uint(v); }
  JsonWriter& Field(std::string_view k, unsigned long v) { return Key(k).Uint(v); }
  JsonWriter& Field(std::string_view k, unsigned long long v) { return Key(k).Uint(v); }
  JsonWriter& Field(std::string_view k, double v) { return Key(k).Double(v); }

  // The text so far (valid JSON only once every container is closed).
  const std::string& str() const { return out_; }
  // The finished text, or the first error / "unbalanced" when a container is open.
  Result<std::string> Finish() const;
  // The first error, empty while all is well.
  const Error& err() const { return err_; }

 private:
  enum class Frame : uint8_t { Object, Array };
  bool beforeValue();
  void afterValue();
  void fail(Error e);
  // Writes one value through write(out) -> Status, with separators and state.
  template <class F>
  JsonWriter& emit(F&& write);
  JsonWriter& open(Frame f, char c);
  JsonWriter& close(Frame f, char c);

  std::string out_;
  std::vector<Frame> stack_;
  std::vector<bool> first_;  // per frame: no member written yet
  bool keyPending_ = false;   // a key was written, its value is due
  bool done_ = false;         // a top-level value is complete
  Error err_;
};

// Appends s as a JSON string literal (quotes included) with the escapes above.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a float64 as the peers format it; fails on NaN and infinities.
Status AppendJsonDouble(std::string& out, double v);

// How EncodeCompact orders the keys of an ordered_json object.
enum class JsonKeyOrder : uint8_t { Keep, Sorted };

// Compact encoding of a generic value. nlohmann::json objects come out with
// keys in byte order (as the peers sort map keys); ordered_json keeps its
// insertion order unless Sorted is asked for.
Result<std::string> EncodeCompact(const nlohmann::json& v);
Result<std::string> EncodeCompact(const nlohmann::ordered_json& v, JsonKeyOrder order = JsonKeyOrder::Keep);

// Re-indents valid JSON text the way the peers' indenting encoder does:
// one member or element per line, lines after the first start with prefix
// and one indent per level, ": " after keys, empty {} and [] kept together.
// White space outside strings is dropped; strings are copied unchanged.
std::string IndentJson(std::string_view json, std::string_view prefix = "", std::string_view indent = "  ");

// ---------------------------------------------------------------- reading

struct JsonParseOptions {
  size_t maxBytes = 1 << 20;      // larger input fails with ErrJsonTooLarge before parsing
  int maxDepth = 64;              // deeper nesting fails with ErrJsonTooDeep
  bool strictDuplicates = false;  // a key repeated in one object fails with ErrJsonDuplicateKey
};

// Parses exactly one JSON value (surrounding white space allowed). Never throws.
Result<nlohmann::json> ParseJson(std::string_view text, size_t maxBytes);
Result<nlohmann::json> ParseJson(std::string_view text, const JsonParseOptions& opts);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, size_t maxBytes);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const JsonParseOptions& opts);

// Typed access that reports a wrong type or a missing key as an error instead
// of throwing. J is nlohmann::json or nlohmann::ordered_json.
//
// Get*(obj, key): obj must be an object holding key with a non-null value of
// the type. GetOptional*(obj, key): a missing key or null gives nullopt; a
// wrong type is still an error. As*(v): the value itself.
//
// Integers: GetInt64 accepts integral numbers in int64 range, GetUint64 in
// uint64 range; numbers written with a fraction or exponent are refused.
// GetDouble accepts any number. GetObject/GetArray return a pointer into obj,
// valid while obj lives unchanged.
template <class J> Result<std::string> AsString(const J& v);
template <class J> Result<int64_t> AsInt64(const J& v);
template <class J> Result<uint64_t> AsUint64(const J& v);
template <class J> Result<bool> AsBool(const J& v);
template <class J> Result<double> AsDouble(const J& v);
template <class J> Result<const J*> AsObject(const J& v);
template <class J> Result<const J*> AsArray(const J& v);

template <class J> Result<std::string> GetString(const J& obj, std::string_view key);
template <class J> Result<int64_t> GetInt64(const J& obj, std::string_view key);
template <class J> Result<uint64_t> GetUint64(const J& obj, std::string_view key);
template <class J> Result<bool> GetBool(const J& obj, std::string_view key);
template <class J> Result<double> GetDouble(const J& obj, std::string_view key);
template <class J> Result<const J*> GetObject(const J& obj, std::string_view key);
template <class J> Result<const J*> GetArray(const J& obj, std::string_view key);

template <class J> Result<std::optional<std::string>> GetOptionalString(const J& obj, std::string_view key);
template <class J> Result<std::optional<int64_t>> GetOptionalInt64(const J& obj, std::string_view key);
template <class J> Result<std::optional<uint64_t>> GetOptionalUint64(const J& obj, std::string_view key);
template <class J> Result<std::optional<bool>> GetOptionalBool(const J& obj, std::string_view key);
template <class J> Result<std::optional<double>> GetOptionalDouble(const J& obj, std::string_view key);
// nullptr when the key is missing or null.
template <class J> Result<const J*> GetOptionalObject(const J& obj, std::string_view key);
template <class J> Result<const J*> GetOptionalArray(const J& obj, std::string_view key);

// Fails with ErrJsonUnknownKey naming the first key of obj that is not in
// allowed (and with ErrJsonType when obj is not an object).
template <class J> Status CheckKeys(const J& obj, std::span<const std::string_view> allowed);
template <class J> Status CheckKeys(const J& obj, std::initializer_list<std::string_view> allowed) {
  return CheckKeys(obj, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

// The JSON type name of v ("object", "array", "string", "number", "boolean", "null").
template <class J> std::string_view JsonTypeName(const J& v);

}  // namespace pelorvane
