/*
 * Holds a JSON value behind shared pointers to constant data, so copies share one tree. A value
 * built by FromText also keeps its source text: get and the comparisons use the tree, while Encode
 * prefers the text.
 */
#include "common/json_value.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace pelorvane::common {

namespace {
// One shared null that lives as long as the program, so get can return a reference even when
// value_ is empty.
const nlohmann::json& nullValue() {
  static const nlohmann::json v;
  return v;
}
}  // namespace

JsonValue::JsonValue() = default;

JsonValue::JsonValue(nlohmann::json value) {
  // Null is stored as an empty pointer, the same state the default constructor leaves.
  if (!value.is_null()) value_ = std::make_shared<const nlohmann::json>(std::move(value));
}

Result<JsonValue> JsonValue::FromText(std::string_view compactJson) {
  auto parsed = ParseJson(compactJson, compactJson.size());
  if (!parsed) return Fail(parsed.error());
  JsonValue v(std::move(*parsed));
  v.text_ = std::make_shared<const std::string>(compactJson);
  return v;
}

const nlohmann::json& JsonValue::get() const { return value_ ? *value_ : nullValue(); }

// Key order does not matter: values from {"b":1,"a":2} and {"a":2,"b":1} are equal, although
// Encode gives different texts for them.
bool JsonValue::operator==(const JsonValue& other) const { return get() == other.get(); }

bool JsonValue::IsNull() const { return get().is_null(); }
bool JsonValue::IsObject() const { return get().is_object(); }
bool JsonValue::IsString() const { return get().is_string(); }

Result<std::string> JsonValue::Encode() const {
  if (text_) return *text_;
  return EncodeCompact(get());
}

std::string_view GenericTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "<nil>";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::binary:
      return "[]uint8";
    // Integers, signed or unsigned, and floating-point numbers share one name: 7 and 7.5 are both
    // "float64".
    default:
      return "float64";
  }
}

}  // namespace pelorvane::common
