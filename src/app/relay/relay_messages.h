// One message of this client to the room with a relay record as payload.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "common/json_value.h"
#include "common/record_json.h"
#include "common/signal_message.h"

namespace pelorvane::app {

template <class R>
Result<std::string> RelayRecordMessage(std::string_view type, std::string_view room, std::string_view self,
                                       const R& record) {
  auto encoded = common::EncodeJson(record);
  if (!encoded) return Fail(encoded.error());
  auto payload = common::JsonValue::FromText(*encoded);
  if (!payload) return Fail(payload.error());
  return common::EncodeSignalMessage({std::string(type), std::string(room), std::string(self), std::move(*payload)});
}

}  // namespace pelorvane::app
