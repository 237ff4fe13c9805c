// The relay service release data of this build, generated from the built
// service executable (the client links the generated library).
#pragma once

#include "core/relayservice/service_payload.h"

namespace pelorvane::core::relayservice {

servicePayloadBuildData builtinServicePayloadBuildData();

}  // namespace pelorvane::core::relayservice
