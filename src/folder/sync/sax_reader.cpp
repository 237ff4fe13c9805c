/*
 * Runs a SAX reader over JSON text and turns parser failures, refused values and exceptions into
 * one Status, where the first error the reader kept wins.
 */
#include "folder/sync/sax_reader.h"

#include "base/json.h"

namespace pelorvane::folder::sync_internal {

bool SaxReader::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (auto p = what.find("] "); !what.empty() && what.front() == '[' && p != std::string::npos) what.erase(0, p + 2);
  return fail(Error::Wrap(ErrJsonSyntax, "json: " + what));
}

bool SaxReader::binary(binary_t&) { return fail(Error::Wrap(ErrJsonType, "binary value")); }

Status runSax(std::string_view text, SaxReader& reader) {
  bool ok = false;
  try {
    // Strict mode refuses text after the top-level value, so "{} x" fails; JSON comments are
    // refused too.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true,
                                   false);
  } catch (const std::exception& e) {
    return Fail(Error::Wrap(ErrJsonSyntax, std::string("json: ") + e.what()));
  }
  if (ok) return Ok();
  // A callback can stop the parse without storing an error; the failure still needs one.
  return Fail(reader.err ? reader.err : Error::Wrap(ErrJsonSyntax, "json: input"));
}

}  // namespace pelorvane::folder::sync_internal
