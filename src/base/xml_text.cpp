/*
 * Copies text byte by byte, replacing five markup characters with entities: "a<b" becomes
 * "a&lt;b", and other bytes, UTF-8 sequences included, pass unchanged.
 */
#include "base/xml_text.h"

namespace pelorvane {

std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace pelorvane
