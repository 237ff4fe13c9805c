// Two client processes edit the same files while the signalling double
// holds their index frames: each side then records one conflict per file,
// and each of the three resolutions, asked on A (one file each), leaves both
// folders identical with no conflict left and the losing edit kept (in the
// versions or as a copy). About 100 s on a two-core machine.
#include "folder_scenario_steps.h"

namespace pelorvane {
namespace {

namespace fs = std::filesystem;
using e2e::callResult;
using e2e::json;

struct ConflictCase {
  std::string action;
  bool peerWins;   // B's edit ends in the file (else A's)
  bool copyKept;   // A's edit stays beside it as a conflict copy
  bool versionOnB;  // B keeps its replaced edit in its versions
  bool versionOnA;  // A keeps its replaced edit in its versions
};

// The copies of a file written by keep_both ("<stem>.sync-conflict-...<ext>").
std::vector<fs::path> copiesOf(const fs::path& folder, const std::string& stem) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(stem + ".sync-conflict-")) out.push_back(e.path());
  return out;
}

bool hasVersion(e2e::FolderRig& rig, size_t i, const std::string& room, const std::string& rel,
                const std::string& sha) {
  json v = callResult(rig.proc(i), "FolderListVersions", {room, rel});
  if (!v.is_array()) return false;
  for (const json& e : v)
    if (e.value("SHA256", "") == sha) return true;
  return false;
}

TEST(FolderSyncConflict, HeldFramesGiveOneConflictEachSideAndEveryResolutionConverges) {
  e2e::FolderRig rig(2);
  if (!rig.ok()) GTEST_SKIP() << rig.why;
  e2e::StepLog step;
  const std::vector<ConflictCase> cases = {
      {"keep_local", false, false, true, false},
      {"accept_peer", true, false, false, true},
      {"keep_both", true, true, false, true},
  };
  const fs::path a = rig.client(0).folder, b = rig.client(1).folder;
  for (const auto& c : cases) testing::WriteText(a / ("plan " + c.action + ".txt"), "the plan as it was\n");

  ASSERT_TRUE(rig.startSignedIn(0)) << rig.why;
  ASSERT_TRUE(rig.startSignedIn(1)) << rig.why;
  const std::string room = rig.createFolder(0, "Plans");
  ASSERT_FALSE(room.empty()) << rig.why;
  ASSERT_TRUE(rig.join(1, room)) << rig.why;
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  step("in sync");
  const std::string devA = rig.client(0).device, devB = rig.client(1).device;

  auto relOf = [](const ConflictCase& c) { return "plan " + c.action + ".txt"; };
  auto textOf = [](const ConflictCase& c, char side) {
    return std::string(1, side) + "'s plan for " + c.action + "\n";
  };

  // Neither side hears of the other's edits until both are indexed.
  const size_t mark = rig.hub->Frames().size();
  rig.hub->SetOptions(e2e::hubOptions(rig, {"folder_sync_index", "folder_sync_index_update"}));
  for (const auto& c : cases) {
    testing::WriteText(a / relOf(c), textOf(c, 'A'));
    testing::WriteText(b / relOf(c), textOf(c, 'B'));
  }
  (void)rig.proc(0).call("FolderSyncNow", {room});
  (void)rig.proc(1).call("FolderSyncNow", {room});
  ASSERT_TRUE(e2e::eventually(
      [&] {
        for (const auto& c : cases)
          if (!e2e::indexSentWith(*rig.hub, devA, e2e::sha256Of(textOf(c, 'A')), mark) ||
              !e2e::indexSentWith(*rig.hub, devB, e2e::sha256Of(textOf(c, 'B')), mark))
            return false;
        return true;
      },
      rig.kLimit))
      << rig.tails();
  step("both sides' edits indexed");
  rig.hub->SetOptions(e2e::hubOptions(rig));
  // A change elsewhere on each side sends its index again.
  testing::WriteText(a / "nudge a.txt", "a\n");
  testing::WriteText(b / "nudge b.txt", "b\n");

  // One conflict per file on each side, naming the other side's edit.
  json ca, cb;
  ASSERT_TRUE(e2e::eventually(
      [&] {
        ca = e2e::conflictsOf(rig, 0, room);
        cb = e2e::conflictsOf(rig, 1, room);
        return ca.size() == cases.size() && cb.size() == cases.size();
      },
      rig.kLimit))
      << ca.dump() << "\n" << cb.dump() << "\n" << rig.tails();
  step("one conflict per file on each side");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string rel = relOf(c);
    auto rowOf = [&](const json& rows) {
      for (const json& r : rows)
        if (r.value("RelPath", "") == rel) return r;
      return json::object();
    };
    const json ra = rowOf(ca), rb = rowOf(cb);
    EXPECT_EQ(ra.value("PeerDeviceID", ""), devB);
    EXPECT_EQ(ra.value("PeerSHA256", ""), e2e::sha256Of(textOf(c, 'B')));
    EXPECT_EQ(ra.value("ConflictType", ""), "version_concurrent");
    EXPECT_EQ(rb.value("PeerDeviceID", ""), devA);
    EXPECT_EQ(rb.value("PeerSHA256", ""), e2e::sha256Of(textOf(c, 'A')));
    // Until resolved each side keeps its own edit.
    EXPECT_EQ(testing::ReadText(a / rel), textOf(c, 'A'));
    EXPECT_EQ(testing::ReadText(b / rel), textOf(c, 'B'));
  }

  // Each file resolved on A with its own action.
  for (const auto& c : cases) {
    json resolved = rig.proc(0).call("FolderResolveConflict", {room, relOf(c), c.action});
    ASSERT_TRUE(resolved.contains("result")) << c.action << ": " << resolved.dump();
  }
  ASSERT_TRUE(e2e::eventually(
      [&] { return e2e::conflictsOf(rig, 0, room).empty() && e2e::conflictsOf(rig, 1, room).empty(); },
      rig.kLimit))
      << e2e::conflictsOf(rig, 0, room).dump() << e2e::conflictsOf(rig, 1, room).dump() << rig.tails();
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  step("resolved, no conflict left, in sync");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string rel = relOf(c), textA = textOf(c, 'A'), textB = textOf(c, 'B');
    EXPECT_EQ(testing::ReadText(a / rel), c.peerWins ? textB : textA);
    EXPECT_EQ(testing::ReadText(b / rel), c.peerWins ? textB : textA);
    for (const fs::path& folder : {a, b}) {
      auto copies = copiesOf(folder, "plan " + c.action);
      ASSERT_EQ(copies.size(), c.copyKept ? 1u : 0u) << folder;
      if (c.copyKept) {
        EXPECT_EQ(testing::ReadText(copies[0]), textA);
        EXPECT_TRUE(copies[0].filename().string().ends_with(devA.substr(0, 8) + ".txt")) << copies[0];
      }
    }
    if (c.versionOnB) {
      EXPECT_TRUE(hasVersion(rig, 1, room, rel, e2e::sha256Of(textB)));
    }
    if (c.versionOnA) {
      EXPECT_TRUE(hasVersion(rig, 0, room, rel, e2e::sha256Of(textA)));
    }
  }
  EXPECT_FALSE(rig.dsnLogged());
}

}  // namespace
}  // namespace pelorvane
