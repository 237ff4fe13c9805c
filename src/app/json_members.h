// Reading members of generic JSON payloads the way the signalling handlers
// do: a wrong type reads as absent, never as a failure.
#pragma once

#include "common/json_members.h"

namespace pelorvane::app {

using common::jsonMember;
using common::jsonText;
using common::jsonWholeNumber;

}  // namespace pelorvane::app
