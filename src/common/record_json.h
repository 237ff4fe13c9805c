// JSON of the signalling records. Every record of this package is written and
// read by the same two templates (instantiated for each record in its .cpp):
//
//  - writing: compact text, fields in record order, optional fields left out
//    when they hold their zero value, "<", ">", "&", U+2028 and U+2029
//    escaped, byte strings as padded standard base64;
//  - reading from a generic value: keys match fields without regard to
//    letter case (an exact match wins), unknown keys are ignored unless
//    `strict`, null leaves a field as it is, and a value of the wrong type is
//    an error while the other fields are still decoded.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::common {

template <class R>
Result<std::string> EncodeJson(const R& record);

template <class R>
Status DecodeJson(const nlohmann::json& value, R& record, bool strict = false);

}  // namespace pelorvane::common
