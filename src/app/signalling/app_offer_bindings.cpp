// The page's operations on offers and download requests: arguments from the
// call's JSON array, results as JSON.
#include <nlohmann/json.hpp>

#include "app/app.h"

namespace pelorvane::app {

using nlohmann::json;

namespace {

// Only the first argument is looked at, and further ones are ignored. The operation's name goes
// into the error text.
Result<std::string> idArg(std::string_view op, const json& args) {
  if (args.empty() || !args[0].is_string()) return Failf("{}: argument 1 must be a string", op);
  return args[0].get<std::string>();
}

// No argument or a null gives an empty list, not an error. One element that is not a string fails
// the whole call: ["a", 3] yields the error, never a list holding just "a".
Result<std::vector<std::string>> listArg(std::string_view op, const json& args) {
  std::vector<std::string> out;
  if (args.empty() || args[0].is_null()) return out;
  if (!args[0].is_array()) return Failf("{}: argument 1 must be a list of strings", op);
  for (const auto& e : args[0]) {
    if (!e.is_string()) return Failf("{}: argument 1 must be a list of strings", op);
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::string> offers(const Result<std::vector<FileOffer>>& r) {
  if (!r) return Fail(r.error());
  return FileOfferListJson(*r).dump();
}

// Success carries no value, so the page gets the JSON text null.
Result<std::string> status(const Status& st) {
  if (!st) return Fail(st.error());
  return std::string("null");
}

}  // namespace

// An empty optional means the name is none of these operations; a failed Result means the
// operation was known but its arguments or its work failed.
std::optional<Result<std::string>> App::callOfferOperation(std::string_view op, const json& args) {
  if (op == "SelectFile") return offers(SelectFile());
  if (op == "AddDroppedFiles") {
    auto paths = listArg(op, args);
    if (!paths) return Fail(paths.error());
    return offers(AddDroppedFiles(*paths));
  }
  if (op == "ReorderFiles") {
    auto ids = listArg(op, args);
    if (!ids) return Fail(ids.error());
    return offers(ReorderFiles(*ids));
  }
  if (op == "TerminateTask") return status(TerminateTask());
  // Names are sorted out before the argument is read, so an unknown operation gives nullopt even
  // with bad arguments. The last return relies on this check: only RequestTransfer is left there.
  if (op != "RevokeFile" && op != "RemoveFile" && op != "StartDownload" && op != "RequestTransfer") return std::nullopt;
  auto id = idArg(op, args);
  if (!id) return Fail(id.error());
  if (op == "RevokeFile") return offers(RevokeFile(*id));
  if (op == "RemoveFile") return offers(RemoveFile(*id));
  if (op == "StartDownload") return status(StartDownload(*id));
  return status(RequestTransfer(*id));
}

}  // namespace pelorvane::app
