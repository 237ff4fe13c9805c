// Diagnostic lines of the engines on standard error.
#pragma once

#include <string_view>

namespace pelorvane {

// Writes line to standard error with the local date and time in front
// ("2024/05/01 12:00:00 line"), as one piece so that lines of several
// threads do not mix.
void DiagnosticLog(std::string_view line);

}  // namespace pelorvane
