/*
 * Turns an owner record into JSON text and back. Encoding writes the fields in a fixed order;
 * parsing checks the length first, then that the text is an object, then the type of each field,
 * and returns either a whole record or nothing.
 */
#include "folder/store/part_owner_record.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace pelorvane::folder {

Result<std::string> encodePartOwnerRecord(const partOwnerRecord& r) {
  JsonWriter w;
  w.BeginObject();
  w.Field("final", std::string_view(r.final));
  w.Field("identity", std::string_view(r.identity));
  w.Key("size").Int(r.size);
  w.Key("mtime").Int(r.mtime);
  w.Field("closed", r.closed);
  w.EndObject();
  return w.Finish();
}

std::optional<partOwnerRecord> parsePartOwnerRecord(std::string_view text) {
  if (text.size() > kMaxPartOwnerRecord) return std::nullopt;
  auto v = ParseJson(text, kMaxPartOwnerRecord);
  if (!v || !v->is_object()) return std::nullopt;
  partOwnerRecord r;
  auto final = GetOptionalString(*v, "final");
  auto identity = GetOptionalString(*v, "identity");
  auto size = GetOptionalInt64(*v, "size");
  auto mtime = GetOptionalInt64(*v, "mtime");
  auto closed = GetOptionalBool(*v, "closed");
  // An empty outer optional means a value of the wrong type and rejects the record; a missing key
  // passes here and gets its zero value below.
  if (!final || !identity || !size || !mtime || !closed) return std::nullopt;
  r.final = final->value_or("");
  r.identity = identity->value_or("");
  r.size = size->value_or(0);
  r.mtime = mtime->value_or(0);
  r.closed = closed->value_or(false);
  return r;
}

}  // namespace pelorvane::folder
