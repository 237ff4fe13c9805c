// One-pass JSON readers of peer payloads over nlohmann's SAX interface.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::folder::sync_internal {

// Keeps its first error; a parse error of the input becomes ErrJsonSyntax.
class SaxReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Error err;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override;
  bool binary(binary_t&) override;

 protected:
  bool fail(Error e) {
    if (!err) err = std::move(e);
    return false;
  }
};

// Runs the reader over text; its error, or a syntax error.
Status runSax(std::string_view text, SaxReader& reader);

}  // namespace pelorvane::folder::sync_internal
