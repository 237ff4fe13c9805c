// The offline rooms' bound operations, by name.
#include <nlohmann/json.hpp>

#include "app/offline/offline_rooms.h"
#include "offline/records.h"

namespace pelorvane::app {

// Runs an offline room operation given by name, with its arguments as a JSON array and its answer
// as JSON text. Call compares the name with each operation, checks the arguments by position,
// calls the method and serializes the value or passes its error on. Operations without a value
// answer with the text "null".
OfflineRooms::OfflineRooms(std::shared_ptr<Clock> clock, std::unique_ptr<OfflineRoomsHost> host)
    : clock_(std::move(clock)), host_(std::move(host)) {}

// The receive tasks capture this object, so it must outlive them; joining is what ensures that.
void OfflineRooms::Join() { offline_.tasks.Join(); }

// An empty optional means the name is unknown here; a known operation that fails gives a filled
// optional holding the error.
std::optional<Result<std::string>> OfflineRooms::Call(std::string_view op, const nlohmann::json& args) {
  using nlohmann::json;
  using ojson = nlohmann::ordered_json;
  // Messages count arguments from 1: a claim with an empty array fails with
  // "ClaimOfflineRoomDelivery: argument 1 must be a string".
  auto textArg = [&](size_t i) -> Result<std::string> {
    if (!args.is_array() || args.size() <= i || !args[i].is_string())
      return Failf("{}: argument {} must be a string", op, i + 1);
    return args[i].get<std::string>();
  };
  // Starts from an explicit array, so an empty list becomes "[]" and not "null". The ordered type
  // keeps the fields in the order ToJson wrote them.
  auto listOf = [](const auto& items) {
    ojson a = ojson::array();
    for (const auto& e : items) a.push_back(offline::ToJson(e));
    return a.dump();
  };
  if (op == "SetOfflineRoomIdentity") {
    auto mode = textArg(0);
    if (!mode) return Fail(mode.error());
    if (Status st = SetOfflineRoomIdentity(*mode); !st) return Fail(st.error());
    return std::string("null");
  }
  if (op == "ListOfflineRoomDeliveries") {
    auto list = ListOfflineRoomDeliveries();
    if (!list) return Fail(list.error());
    return listOf(*list);
  }
  if (op == "ClaimOfflineRoomDelivery") {
    auto id = textArg(0);
    if (!id) return Fail(id.error());
    auto c = ClaimOfflineRoomDelivery(*id);
    if (!c) return Fail(c.error());
    return offline::ToJson(*c).dump();
  }
  if (op == "RequestOfflineRoomTransfer") {
    // args is const, and indexing a const array past its end is undefined, so the size is tested
    // before args[0] is read.
    if (!args.is_array() || args.empty()) return Failf("{}: argument 1 must be an object", op);
    auto in = offline::DecodeTransferRequestInput(args[0]);
    if (!in) return Failf("{}: argument 1 must be an object", op);
    auto r = RequestOfflineRoomTransfer(*in);
    if (!r) return Fail(r.error());
    return offline::ToJson(*r).dump();
  }
  if (op == "ListOfflineRoomRequests") {
    auto room = textArg(0);
    if (!room) return Fail(room.error());
    auto list = ListOfflineRoomRequests(*room);
    if (!list) return Fail(list.error());
    return listOf(*list);
  }
  if (op == "ReviewOfflineRoomRequest") {
    auto id = textArg(0);
    if (!id) return Fail(id.error());
    // textArg(0) has already proved that args is an array, so its size is enough here. No
    // conversion takes place: 1 or "true" is refused.
    if (args.size() < 2 || !args[1].is_boolean()) return Failf("{}: argument 2 must be a boolean", op);
    auto r = ReviewOfflineRoomRequest(*id, args[1].get<bool>());
    if (!r) return Fail(r.error());
    return offline::ToJson(*r).dump();
  }
  // Both upload operations report the same pair of fields, so they share this conversion.
  auto progress = [](const Result<OfflineUploadProgress>& p) -> Result<std::string> {
    if (!p) return Fail(p.error());
    return ojson{{"status", p->Status}, {"bytesDone", p->BytesDone}}.dump();
  };
  auto done = [](const Status& st) -> Result<std::string> {
    if (!st) return Fail(st.error());
    return std::string("null");
  };
  if (op == "StartOfflineRoomUpload" || op == "ResumeOfflineRoomUpload") {
    auto id = textArg(0);
    if (!id) return Fail(id.error());
    return progress(op == "StartOfflineRoomUpload" ? StartOfflineRoomUpload(*id) : ResumeOfflineRoomUpload(*id));
  }
  if (op == "ListOfflineSharedRooms") {
    auto list = ListOfflineSharedRooms();
    if (!list) return Fail(list.error());
    return listOf(*list);
  }
  if (op == "JoinOfflineSharedRoom") {
    auto link = textArg(0);
    if (!link) return Fail(link.error());
    auto r = JoinOfflineSharedRoom(*link);
    if (!r) return Fail(r.error());
    return offline::ToJson(*r).dump();
  }
  if (op == "InviteOfflineSharedRoom") {
    auto room = textArg(0);
    if (!room) return Fail(room.error());
    // A number written with a fraction, such as 5.0, is stored as floating point and refused.
    if (args.size() < 2 || !args[1].is_number_integer()) return Failf("{}: argument 2 must be an integer", op);
    // Values above the signed range are capped: 9223372036854775808 becomes 9223372036854775807.
    // Without this the conversion would turn it into a negative number.
    const int64_t n = args[1].is_number_unsigned() && args[1].get<uint64_t>() > uint64_t(INT64_MAX)
                          ? INT64_MAX
                          : args[1].get<int64_t>();
    auto r = InviteOfflineSharedRoom(*room, n);
    if (!r) return Fail(r.error());
    return offline::ToJson(*r).dump();
  }
  // These three take two strings each. They are read in order, so when both are bad the error
  // names argument 1.
  if (op == "RevokeOfflineSharedInvite" || op == "RemoveOfflineSharedFile" || op == "UploadOfflineSharedFile") {
    auto a = textArg(0);
    if (!a) return Fail(a.error());
    auto b = textArg(1);
    if (!b) return Fail(b.error());
    if (op == "RevokeOfflineSharedInvite") return done(RevokeOfflineSharedInvite(*a, *b));
    if (op == "RemoveOfflineSharedFile") return done(RemoveOfflineSharedFile(*a, *b));
    return done(UploadOfflineSharedFile(*a, *b));
  }
  if (op == "DownloadOfflineSharedFile") {
    auto room = textArg(0);
    if (!room) return Fail(room.error());
    auto file = textArg(1);
    if (!file) return Fail(file.error());
    auto rid = textArg(2);
    if (!rid) return Fail(rid.error());
    return done(DownloadOfflineSharedFile(*room, *file, *rid));
  }
  // Reached when no name matched; the caller can then tell an unknown operation from a failed one.
  return std::nullopt;
}

}  // namespace pelorvane::app
