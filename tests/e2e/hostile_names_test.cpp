// A sender offers files under hostile names: a right-to-left override,
// control characters, a NUL, and paths whose last element is "." or "..".
// Names with a NUL or another control character are not listed by the
// receiver (the name shown and the name saved would differ); every other
// download ends completed on both sides, the receiver's files lie under
// names without override characters, and the offers keep their names as
// sent.
#include <map>

#include "room.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;

TEST(HostileNames, EveryDownloadEndsCompletedUnderASafeName) {
  e2e::Room room(2, "e2e-hostile-names");
  ASSERT_TRUE(room.server);
  ASSERT_TRUE(room.join()) << room.clients[0]->output();
  auto& a = *room.clients[0];
  auto& b = *room.clients[1];
  const std::filesystem::path src = room.dir.path() / "src";
  std::filesystem::create_directories(src);
  const std::string fallback = "received_file";
  struct Case {
    std::string path;   // offered, under src; its last element is the name offered
    std::string opens;  // the file the path opens (up to a NUL)
    std::string content;
    std::string onDisk;  // the receiver's name; empty: not listed
  };
  const std::vector<Case> cases = {
      {"pwn_\u202etxt.exe", "pwn_\u202etxt.exe", "override", "pwn_txt.exe"},
      {std::string("x\0y", 3), "x", "x and y", ""},
      {"\x01\x02\x1b", "\x01\x02\x1b", "only controls", ""},
      {std::string("p1\0/.", 5), "p1", "a dot", fallback},
      {std::string("p2\0/..", 6), "p2", "two dots", fallback + " (1)"},
      {".\u202e.", ".\u202e.", "dots around an override", fallback + " (2)"},
      {"\u2066c1\xc2\x85\u2069.txt", "\u2066c1\xc2\x85\u2069.txt", "isolates and C1", ""},
      {"\u2066c1\u2069.txt", "\u2066c1\u2069.txt", "isolates", "c1.txt"},
      {"\u202e", "\u202e", "an override alone", fallback + " (3)"},
      {"notes.", "notes.", "a trailing dot", "notes."},
      {"报告.pdf", "报告.pdf", "an ordinary name", "报告.pdf"},
  };
  // The offer as the receiver's page lists it, or null.
  auto listed = [&](const std::string& offerID) {
    const auto updates = e2e::Room::events(b, "offers_updated");
    if (updates.empty()) return json();
    json offers = updates.back();
    // The list may come wrapped in the event's one-element argument array.
    if (offers.is_array() && !offers.empty() && offers[0].is_array()) offers = offers[0];
    for (const auto& o : offers)
      if (o.is_object() && o.value("id", "") == offerID) return o;
    return json();
  };
  std::map<std::string, std::string> want;  // the receiver's names and contents
  std::vector<std::string> refused;         // offers the receiver must not list
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.path);
    const std::filesystem::path path = src / c.path;
    testing::WriteText(src / c.opens, c.content);
    const std::string offerID = room.offerPath(0, path);
    ASSERT_FALSE(offerID.empty()) << label << a.output();
    if (c.onDisk.empty()) {
      refused.push_back(offerID);
      continue;
    }
    // The receiver lists the offer under the sender's name.
    ASSERT_TRUE(eventually([&] { return listed(offerID).is_object(); })) << label;
    EXPECT_EQ(listed(offerID).value("fileName", ""), path.filename().string()) << label;

    const std::string taskID = room.download(1, offerID);
    ASSERT_FALSE(taskID.empty()) << label << b.output();
    auto status = [&](e2e::ClientProcess& cl) {
      json snap = cl.call("GetTransferSnapshot").value("result", json());
      return snap.is_object() && snap.value("id", "") == taskID ? snap : json();
    };
    ASSERT_TRUE(eventually([&] { return status(b).value("status", "") == "completed"; }, 180s))
        << label << " " << status(b).dump() << b.output();
    // The sender ends on the receiver's confirmation.
    ASSERT_TRUE(eventually([&] { return status(a).value("status", "") == "completed"; }, 60s))
        << label << " " << status(a).dump() << a.output();
    EXPECT_EQ(status(b).value("fileName", ""), path.filename().string()) << label;
    want[c.onDisk] = c.content;
  }

  // The refused offers went out before the last listed one.
  for (const auto& id : refused) EXPECT_FALSE(listed(id).is_object()) << id;
  const std::filesystem::path storage = b.call("GetStoragePath").value("result", "");
  std::map<std::string, std::string> got;
  for (const auto& e : std::filesystem::directory_iterator(storage))
    got[e.path().filename().string()] = testing::ReadText(e.path());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace pelorvane
