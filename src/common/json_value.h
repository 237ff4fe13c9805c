// An immutable generic JSON value that is cheap to copy: the payload of a
// signalling message, or a member that a record keeps without a shape.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::common {

class JsonValue {
 public:
  // null.
  JsonValue();
  // A generic value (objects are written with their keys sorted).
  JsonValue(nlohmann::json value);  // NOLINT: implicit on purpose
  // Compact JSON text kept byte for byte for writing (a record's own field
  // order survives); it is parsed once so that readers see the same value.
  static Result<JsonValue> FromText(std::string_view compactJson);

  const nlohmann::json& get() const;
  const nlohmann::json* operator->() const { return &get(); }
  const nlohmann::json& operator*() const { return get(); }

  // Same generic value (kept texts are not compared).
  bool operator==(const JsonValue& other) const;

  bool IsNull() const;
  bool IsObject() const;
  bool IsString() const;
  // Compact text: the kept text when there is one, else the generic encoding.
  Result<std::string> Encode() const;

 private:
  std::shared_ptr<const nlohmann::json> value_;
  std::shared_ptr<const std::string> text_;
};

// The peers' run-time type names for a generic value, as error texts print
// them: "float64", "string", "bool", "[]interface {}",
// "map[string]interface {}", "<nil>".
std::string_view GenericTypeName(const nlohmann::json& v);

}  // namespace pelorvane::common
