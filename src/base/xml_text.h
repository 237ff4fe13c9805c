// Text inside XML that we write.
#pragma once

#include <string>
#include <string_view>

namespace pelorvane {

// Text for an XML element or attribute value: "&", "<", ">", quotes and
// apostrophes as entities.
std::string XmlEscape(std::string_view text);

}  // namespace pelorvane
