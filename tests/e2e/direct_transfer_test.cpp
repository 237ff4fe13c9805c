// A download over the room's peer session between two client processes: the
// direct mode's handshake, the chunk transfer and the installed file.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <set>

#include "base/crypto.h"
#include "room.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;

std::string randomContent(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

TEST(DirectTransfer, AFileArrivesOverThePeerSessionAndBothPagesSeeTheDirectPath) {
  e2e::Room room(2, "e2e-direct");
  ASSERT_TRUE(room.server);
  ASSERT_TRUE(room.join()) << room.clients[0]->output();
  auto& a = *room.clients[0];
  auto& b = *room.clients[1];
  const std::string content = randomContent(8 << 20);
  const std::string offerID = room.offer(0, "direct.bin", content);
  ASSERT_FALSE(offerID.empty()) << a.output();
  ASSERT_TRUE(eventually([&] { return b.eventsText().find(offerID) != std::string::npos; }));
  const std::string taskID = room.download(1, offerID);
  ASSERT_FALSE(taskID.empty()) << b.output();

  auto status = [&](e2e::ClientProcess& c) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == taskID ? snap : json();
  };
  ASSERT_TRUE(eventually([&] { return status(b).value("status", "") == "completed"; }, 180s)) << b.output();
  // The sender ends only on the receiver's confirmation.
  ASSERT_TRUE(eventually([&] { return status(a).value("status", "") == "completed"; }, 60s)) << a.output();
  EXPECT_EQ(status(b).value("transport", ""), "DirectP2P");
  // Each side's record carries the run's real rate: its bytes over its time.
  for (auto* c : {&a, &b}) {
    const json done = status(*c);
    const double seconds = done.value("duration", 0.0), average = done.value("avgSpeed", 0.0);
    EXPECT_GT(seconds, 0) << done.dump();
    EXPECT_NEAR(average * seconds, double(content.size()) / (1 << 20), 0.01) << done.dump();
    EXPECT_GT(done.value("peakSpeed", 0.0), 0) << done.dump();
    EXPECT_GE(done.value("peakSpeed", 0.0), done.value("valleySpeed", 0.0)) << done.dump();
    EXPECT_GE(done.value("valleySpeed", -1.0), 0) << done.dump();
  }

  const std::filesystem::path storage = b.call("GetStoragePath").value("result", "");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(storage)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"direct.bin"});
  std::ifstream in(storage / "direct.bin", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(got == content) << "received " << got.size() << " bytes";

  EXPECT_TRUE(e2e::Room::sawActivePath(a, taskID, "p2p")) << a.eventsText().substr(0, 4000);
  EXPECT_TRUE(e2e::Room::sawActivePath(b, taskID, "p2p"));
}

// Large enough that the receiver dies mid-file with checkpoints behind it;
// the sanitizer build moves data several times slower.
#ifdef __SANITIZE_ADDRESS__
constexpr size_t kLargeFile = size_t(64) << 20;
#else
constexpr size_t kLargeFile = size_t(256) << 20;
#endif

// A chunk that a receiver's checkpoint of the staging file lists as held
// (the middle of its longest run), or -1.
int64_t heldChunk(const std::filesystem::path& dir, const std::filesystem::path& staging) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().extension() != ".json" || e.path().parent_path().filename() != "resume") continue;
    std::ifstream f(e.path());
    const json st = json::parse(f, nullptr, false);
    if (!st.is_object() || st.value("temp_path", "") != staging.string()) continue;
    int64_t best = -1, bestLen = 0;
    for (const json& r : st.value("completed_ranges", json::array()))
      if (r.is_array() && r.size() == 2 && r[1].get<int64_t>() - r[0].get<int64_t>() > bestLen) {
        bestLen = r[1].get<int64_t>() - r[0].get<int64_t>();
        best = (r[0].get<int64_t>() + r[1].get<int64_t>()) / 2;
      }
    const json chunks = st.value("completed_chunks", json::array());
    if (best < 0 && !chunks.empty()) best = chunks[chunks.size() / 2].get<int64_t>();
    if (best >= 0) return best;
  }
  return -1;
}

// How many chunks from the file's start the receiver's checkpoint of the
// staging file holds without a gap (at least: a range counts without its
// last chunk).
int64_t heldPrefixChunks(const std::filesystem::path& dir, const std::filesystem::path& staging) {
  // Read while the receiver writes: files may come and go.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto& e = *it;
    if (e.path().extension() != ".json" || e.path().parent_path().filename() != "resume") continue;
    std::ifstream f(e.path());
    const json st = json::parse(f, nullptr, false);
    if (!st.is_object() || st.value("temp_path", "") != staging.string()) continue;
    std::set<int64_t> chunks;
    for (const json& c : st.value("completed_chunks", json::array()))
      if (c.is_number_integer()) chunks.insert(c.get<int64_t>());
    for (const json& r : st.value("completed_ranges", json::array()))
      if (r.is_array() && r.size() == 2)
        for (int64_t i = r[0].get<int64_t>(); i < r[1].get<int64_t>(); ++i) chunks.insert(i);
    int64_t n = 0;
    while (chunks.count(n)) ++n;
    return n;
  }
  return 0;
}

TEST(DirectTransfer, AKilledReceiverResumesRepairsADamagedByteAndEndsIdentical) {
  e2e::Room room(2, "e2e-direct-resume");
  ASSERT_TRUE(room.server);
  ASSERT_TRUE(room.join()) << room.clients[0]->output();
  auto& a = *room.clients[0];
  const std::filesystem::path source = room.dir.path() / "large.bin";
  e2e::writeRandomFile(source, kLargeFile);
  const std::string want = Sha256File(source).value();
  const std::string offerID = room.offerPath(0, source, 120s);
  ASSERT_FALSE(offerID.empty()) << a.output();
  ASSERT_TRUE(eventually([&] { return room.clients[1]->eventsText().find(offerID) != std::string::npos; }));
  const std::string firstTask = room.download(1, offerID);
  ASSERT_FALSE(firstTask.empty());

  // The receiver dies at about 40 %, once its checkpoint holds a prefix of
  // the file (the checkpoint lags behind the progress, and the first chunks
  // are not always the first to arrive).
  auto progress = [](e2e::ClientProcess& c) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() ? snap.value("progress", 0.0) : 0.0;
  };
  const std::filesystem::path storage = room.clients[1]->call("GetStoragePath").value("result", "");
  const std::filesystem::path staging = storage / "large.bin.tmp";
  const std::filesystem::path dirB = room.dir.path() / "b";
  // The checkpoint's whole prefix, in percent of the file: a resumed download
  // starts at least there.
  auto heldPercent = [&] { return 100.0 * double(heldPrefixChunks(dirB, staging) * 16384) / double(kLargeFile); };
  ASSERT_TRUE(eventually([&] { return progress(*room.clients[1]) >= 40 && heldPercent() > 1.0; }, 300s))
      << room.clients[1]->output();
  room.clients[1]->killHard();
  const double held = heldPercent();
  ASSERT_GT(held, 1.0) << "the checkpoint holds almost nothing of " << staging;

  // One byte of a chunk the checkpoint holds goes bad on disk.
  ASSERT_TRUE(std::filesystem::exists(staging));
  const int64_t damaged = heldChunk(dirB, staging) * 16384 + 1000;
  ASSERT_GE(damaged, 1000) << "no checkpoint holds a chunk of " << staging;
  {
    const int fd = ::open(staging.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t b = 0;
    ASSERT_EQ(::pread(fd, &b, 1, damaged), 1);
    b ^= 0x40;
    ASSERT_EQ(::pwrite(fd, &b, 1, damaged), 1);
    ::close(fd);
  }

  // The same folders again: the dead process's slot lock goes first.
  for (const auto& slot : std::filesystem::directory_iterator(dirB / "build"))
    std::filesystem::remove(slot.path() / ".pelorvane" / ".dev.lock");
  room.clients[1] = std::make_unique<e2e::ClientProcess>(room.server->hostPort(), room.server->caFile(), dirB);
  auto& b = *room.clients[1];
  ASSERT_TRUE(b.started() && b.waitForShell(30s));
  b.watchEvents();
  // The same slot, so the same storage folder and checkpoints.
  ASSERT_TRUE(eventually([&] { return b.call("GetStoragePath").value("result", "") == storage.string(); }))
      << b.call("GetStoragePath") << b.output();
  room.ids[1] = b.call("GetClientID").value("result", "");
  ASSERT_TRUE(b.call("JoinGroup", {room.key}).contains("result"));
  ASSERT_TRUE(eventually([&] { return b.eventsText().find(offerID) != std::string::npos; }, 30s));
  const std::string secondTask = room.download(1, offerID);
  ASSERT_FALSE(secondTask.empty());

  // The sender's upload to the receiver's old identity goes nowhere: once
  // that member has been gone for its reconnect grace the upload ends and the
  // new request is served.
  auto snapshot = [&](e2e::ClientProcess& c) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == secondTask ? snap : json();
  };
  ASSERT_TRUE(eventually([&] { return snapshot(b).value("status", "") == "completed"; }, 600s)) << b.output();
  ASSERT_TRUE(eventually([&] { return snapshot(a).value("status", "") == "completed"; }, 60s)) << a.output();

  // It resumed: its first progress after the restart already held the prefix.
  std::vector<double> seen;
  for (const json& d : e2e::Room::events(b, "transfer_progress"))
    if (d.is_number() && d.get<double>() > 0) seen.push_back(d.get<double>());
  ASSERT_FALSE(seen.empty()) << b.eventsText().substr(0, 3000);
  EXPECT_GE(seen.front(), held - 1) << "the download started over (the checkpoint held " << held << " %)";
  // ... and the whole file was fetched again after the digest failed: the
  // task's progress fell back (progress events are paced, so a fast repair
  // may show none of its own; the task updates are not).
  std::vector<double> task;
  for (const json& d : e2e::Room::events(b, "task_updated")) {
    const json& t = d.is_array() && d.size() == 1 ? d[0] : d;
    if (t.is_object() && t.value("id", "") == secondTask && t.contains("progress") && t["progress"].is_number())
      task.push_back(t["progress"].get<double>());
  }
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dirB))
    if (e.path().filename() == "pelorvane.log") {
      std::ifstream f(e.path());
      out.append(std::istreambuf_iterator<char>(f), {});
    }
  std::string seq;
  for (double v : task) seq += std::to_string(v) + " ";
  EXPECT_NE(out.find("large.bin: the received file does not match its digest; fetching it again (1/"), std::string::npos)
      << "no repair: " << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  EXPECT_TRUE(std::adjacent_find(task.begin(), task.end(), std::greater<>()) != task.end())
      << "the repair did not show in the task's progress: " << seq;

  // The damaged byte was repaired: one copy, identical, nothing else left.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(storage)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"large.bin"});
  EXPECT_EQ(Sha256File(storage / "large.bin").value(), want);
  // A completed transfer leaves no checkpoint on either side, those of the
  // run before the restart among them.
  EXPECT_TRUE(eventually([&] { return e2e::resumeFilesUnder(dirB).empty(); }, 30s))
      << e2e::resumeFilesText(dirB);
  EXPECT_TRUE(eventually([&] { return e2e::resumeFilesUnder(room.dir.path() / "a").empty(); }, 60s))
      << e2e::resumeFilesText(room.dir.path() / "a");
}

// A file over 1 GiB waits for the start-up probe before its first request,
// then moves and arrives identical. (Left to the release build: the
// sanitizer build would spend minutes on the digests alone.)
TEST(DirectTransfer, AFileOverOneGiBPassesTheStartupGateAndArrivesIdentical) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "release build only";
#endif
  e2e::Room room(2, "e2e-direct-gated");
  ASSERT_TRUE(room.server);
  ASSERT_TRUE(room.join()) << room.clients[0]->output();
  auto& a = *room.clients[0];
  auto& b = *room.clients[1];
  const std::filesystem::path source = room.dir.path() / "over-1g.bin";
  e2e::writeRandomFile(source, (size_t(1) << 30) + (size_t(1) << 20));
  const std::string want = Sha256File(source).value();
  const std::string offerID = room.offerPath(0, source, 300s);
  ASSERT_FALSE(offerID.empty()) << a.output();
  ASSERT_TRUE(eventually([&] { return b.eventsText().find(offerID) != std::string::npos; }));
  const std::string taskID = room.download(1, offerID);
  ASSERT_FALSE(taskID.empty()) << b.output();
  auto snapshot = [&](e2e::ClientProcess& c) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == taskID ? snap : json();
  };
  ASSERT_TRUE(eventually([&] { return snapshot(b).value("status", "") == "completed"; }, 600s)) << b.output();
  ASSERT_TRUE(eventually([&] { return snapshot(a).value("status", "") == "completed"; }, 60s)) << a.output();
  const std::filesystem::path storage = b.call("GetStoragePath").value("result", "");
  EXPECT_EQ(Sha256File(storage / "over-1g.bin").value(), want);
}

}  // namespace
}  // namespace pelorvane
