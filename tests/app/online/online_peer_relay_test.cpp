// The peer-relay stage of configured transfers: two Apps in one process,
// each with a relay contribution double that the tests dial tunnels into,
// through local tunnel relay nodes on loopback.
#include <gtest/gtest.h>

#include "app/online/peer_relay_fixture.h"
#include "app/relay/relay_modes.h"
#include "base/crypto.h"
#include "core/resume/resume_state.h"
#include "online/test_policy.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::tunnel::testing::TunnelPair;
using peer_relay_testing::contentOf;
using peer_relay_testing::Relays;
using peer_relay_testing::runAttempt;
using peer_relay_testing::Side;

constexpr int64_t MiB = peer_relay_testing::MiB;
// Both IDs have the form the App accepts, unlike the "not-an-attempt" refused further down. The
// second stands for a retry, or for an attempt other than the one under way.
const std::string kAttempt = "0123456789abcdef0123456789abcdef";
const std::string kSecondAttempt = "fedcba9876543210fedcba9876543210";

// Turns a result into one word or its message, so that a case can put several results into a
// single string and a mismatch shows what went wrong.
std::string err(const Status& s) { return s ? std::string("ok") : s.error().Message(); }

// The receiver's checkpoint of its resumable staging file at offset, as the stage writes it.
void saveCheckpoint(Side& down, int64_t offset) {
  std::string room, md5;
  // The App's threads may use the task too, so the digest is copied out under the App's access.
  TransferTestAccess::read(*down.f.app, [&] { md5 = down.task->FileMD5; });
  room = down.f.app->getCurrentGroup();
  core::ResumeState s;
  s.task_id = "t1";
  s.group_key = room;
  s.file_name = "file.bin";
  s.file_size = down.task->FileSize;
  s.file_md5 = md5;
  s.direction = "download";
  s.local_path = down.dest().string();
  // Must be the very file that the receiver looks for when it prepares; a caller that wants to
  // resume writes the matching bytes there itself.
  s.temp_path = online::PeerRelayResumableStaging(down.dest()).string();
  s.bytes_done = offset;
  s.chunk_size = online::kPeerRelayChunk;
  // The chunk list is derived from the offset and so cannot disagree with bytes_done: with chunks
  // of 2 MiB, an offset of 4 MiB in a file of 8 MiB lists two.
  s.completed_chunks = online::PeerRelayCompletedChunks(offset, s.file_size);
  s.chunk_idx_done = int64_t(s.completed_chunks.size());
  s.transport = "TunnelPeerRelay";
  // Built from the same room, name, size, digest and direction as the fields above, which ties the
  // checkpoint to this one file.
  s.content_key = core::BuildContentKey(room, "file.bin", s.file_size, md5, "download");
  ASSERT_TRUE(core::SaveResumeState(down.f.app->resumeBaseDir(), s));
}

TEST(OnlinePeerRelay, EdgeCases) {
  // Each case builds its own Sides and returns everything it observed as one line, so the cases
  // share no state and one comparison covers them all.
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"the sender resumes at the receiver's 4 MiB",
       [] {
         const std::string content = contentOf(8 * MiB);
         Side up("upload", content), down("download", content);
         // The staged bytes are the true first half of the content. The final file is compared as
         // a whole, so a resume at the wrong place would show.
         testing::WriteText(online::PeerRelayResumableStaging(down.dest()), content.substr(0, 4 * MiB));
         saveCheckpoint(down, 4 * MiB);
         Relays relays;
         auto r = runAttempt(up, down, relays, kAttempt, true);
         const auto req = up.f.peer->sent("relay_request");
         // ResumeBytes counts from the start of the file, including the part the receiver already
         // had: after resuming at 4 MiB the sender still ends at 8 MiB, 8388608.
         return fmt::format("{} {} {} {} sent={}", err(r.up), err(r.down), testing::ReadText(down.dest()) == content,
                            req.size(), TransferTestAccess::read(*up.f.app, [&] { return up.task->ResumeBytes; }));
       },
       "ok ok true 1 sent=8388608"},
      {"an unaligned peer offset",
       [] {
         Side up("upload", contentOf(8 * MiB));
         EXPECT_TRUE(up.f.app->prepareConfiguredPeerRelay(up.task, kAttempt, up.ctx()));
         // 3,000,000 lies between the chunk boundaries 2,097,152 and 4,194,304. The attempt was
         // prepared first, so the refusal is about the offset, and it comes before a request has
         // gone to the peer.
         Status st = up.f.app->executeConfiguredPeerRelay(up.ctx(), up.task, kAttempt, 3'000'000, 0, std::nullopt, {});
         return fmt::format("{} requests={}", err(st), up.f.peer->sent("relay_request").size());
       },
       "invalid relay resume offset requests=0"},
      {"a peer offset at the size skips the request and the wait",
       [] {
         Side up("upload", contentOf(3 * MiB));
         EXPECT_TRUE(up.f.app->prepareConfiguredPeerRelay(up.task, kAttempt, up.ctx()));
         const TimePoint t0 = up.f.clock->Now();
         // An offset equal to the size means that the receiver has the whole file. 3 MiB is not a
         // multiple of 2 MiB, but the size itself is accepted as an offset without being aligned.
         Status st = up.f.app->executeConfiguredPeerRelay(up.ctx(), up.task, kAttempt, 3 * MiB, 0, std::nullopt, {});
         return fmt::format("{} requests={} lookups={} waited={}", err(st), up.f.peer->sent("relay_request").size(),
                            up.relay->lookups.load(), up.f.clock->Now() != t0);
       },
       "ok requests=0 lookups=0 waited=false"},
      {"a verified final file is announced and recorded without a tunnel",
       [] {
         const std::string content = contentOf(3 * MiB + 5);
         Side down("download", content);
         testing::WriteText(down.dest(), content);
         TransferTestAccess::change(*down.f.app, [&] {
           down.task->onlinePolicy = online::NewOnlinePolicySession(kSecondAttempt, nullptr, "", 0);
           down.task->onlinePolicy->negotiated = true;
           down.task->onlinePolicy->policy = online::testing::ValidPolicy(1);
         });
         // Finds the complete file at its destination and offers its full size as the offset: 3 *
         // 1048576 + 5 = 3145733.
         auto prep = down.f.app->preparePeerRelayReceive(down.ctx(), down.task);
         if (!prep) return prep.error().Message();
         EXPECT_TRUE(down.f.app->prepareConfiguredPeerRelay(down.task, kAttempt, down.ctx()));
         // The prepared size, file and path are handed on as they came, so the receiver ends with
         // the file it already has: the task gets its path, one receipt is written and no tunnel
         // is looked up.
         Status st = down.f.app->executeConfiguredPeerRelay(down.ctx(), down.task, kAttempt, 0, prep->bytes,
                                                            prep->existing, prep->saved);
         const auto receipts = std::distance(fs::directory_iterator(down.f.app->onlineDeliveryDir()), fs::directory_iterator{});
         return fmt::format("{} announced={} saved={} path={} receipts={} lookups={}", err(st), prep->bytes,
                            prep->saved == down.dest(),
                            TransferTestAccess::read(*down.f.app, [&] { return down.task->Path; }) ==
                                down.dest().string(),
                            receipts, down.relay->lookups.load());
       },
       "ok announced=3145733 saved=true path=true receipts=1 lookups=0"},
      {"no peer offset: both start at 0 and the receiver stages per attempt",
       [] {
         const std::string content = contentOf(5 * MiB + 3);
         Side up("upload", content), down("download", content);
         Relays relays(8);  // slow enough to see the staging file
         bool staged = false;
         // The staging file is gone once the attempt has ended, so it has to be caught on the way.
         // The flag stays set after the first sighting.
         auto r = runAttempt(up, down, relays, kAttempt, false,
                             [&](CancelFunc&) { staged = staged || down.filesNamed(".peer-") > 0; });
         return fmt::format("{} {} {} staged={} resumable={} peerFiles={}", err(r.up), err(r.down),
                            testing::ReadText(down.dest()) == content, staged,
                            fs::exists(online::PeerRelayResumableStaging(down.dest())), down.filesNamed(".peer-"));
       },
       "ok ok true staged=true resumable=false peerFiles=0"},
      {"a late tunnel of a completed attempt is dropped",
       [] {
         Side up("upload", contentOf(MiB));
         EXPECT_TRUE(up.f.app->prepareConfiguredPeerRelay(up.task, kAttempt, up.ctx()));
         const std::string key = online::PeerRelayAttemptKey(kAttempt);
         // Taken while the task is still active, to show that the key was admitted and that the
         // completed status alone turns the dial away later.
         const bool live = up.f.app->configuredPeerTunnelAllowed(key);
         TransferTestAccess::change(*up.f.app, [&] { up.task->Status = "completed"; });
         Relays relays;
         TunnelPair pair(relays.nodes[0]->addr(), 1, 2);
         const bool dialled = up.relay->dial(key, {"relay-0", pair.a, 2, 1});
         // A completed task takes no new attempt either, so after the close below the App holds
         // none at all.
         const bool registered = static_cast<bool>(up.f.app->prepareConfiguredPeerRelay(up.task, kSecondAttempt, up.ctx()));
         up.f.app->closeConfiguredPeerRelay(kAttempt);
         return fmt::format("live={} dialled={} again={} attempts={} cleared={}", live, dialled, registered,
                            OnlineTestAccess::peerRelayAttempts(*up.f.app), up.relay->rec.has("clearTunnels " + key));
       },
       "live=true dialled=false again=false attempts=0 cleared=true"},
      {"ids without the prefix are admitted, an unknown attempt is not",
       [] {
         Side up("upload", contentOf(MiB));
         std::string out;
         // Only IDs that start with the full "online-peer-" are checked against the registered
         // attempts. "online-peer" lacks the last dash and passes like an ordinary task ID; the
         // bare prefix and the ID of an attempt that was not prepared are refused.
         for (const std::string& id : std::vector<std::string>{"t1", "", "online-peer", "online-peer-", "online-peer-" + kAttempt})
           out += up.f.app->configuredPeerTunnelAllowed(id) ? '1' : '0';
         return out;
       },
       "11100"},
      {"block sizes of a short remainder",
       [] {
         // The remainder is shared among the tunnels and rounded up: 2097152 / 3 gives 699051. A
         // share of 50,000 is raised to 65536, and one of 4 MiB comes out as 2 MiB.
         return fmt::format("{} {} {}", tunnelRelayBlockSize(2 * MiB, 3), tunnelRelayBlockSize(100'000, 2),
                            tunnelRelayBlockSize(8 * MiB, 2));
       },
       "699051 65536 2097152"},
      {"checkpoint chunks",
       [] {
         // A short last chunk counts only when the file is complete: 4 of 5 MiB are two chunks, 5
         // of 5 MiB are three. A file of 4 MiB has no short chunk and stays at two.
         return fmt::format("{} {} {}", online::PeerRelayCompletedChunks(4 * MiB, 5 * MiB).size(),
                            online::PeerRelayCompletedChunks(5 * MiB, 5 * MiB).size(),
                            online::PeerRelayCompletedChunks(4 * MiB, 4 * MiB).size());
       },
       "2 3 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }
}

TEST(OnlinePeerRelay, PreparationAndOffsetRules) {
  struct Case {
    const char* name;
    bool sending;
    // An absent value means that the peer announced no offset, which is not the same as 0: a side
    // that prepared 2 MiB still starts at 0 then.
    std::optional<int64_t> peer;
    int64_t prepared;
    std::string want;
  } cases[] = {
      {"sender takes the peer's", true, 4 * MiB, 0, "4194304"},
      {"receiver takes its own", false, 0, 2 * MiB, "2097152"},
      {"no peer offset", true, std::nullopt, 2 * MiB, "0"},
      {"the size", true, 5 * MiB + 1, 0, "5242881"},
      {"negative", true, -2 * MiB, 0, "invalid relay resume offset"},
      {"beyond the size", true, 6 * MiB, 0, "invalid relay resume offset"},
      {"unaligned", false, 0, 3'000'000, "invalid relay resume offset"},
  };
  for (const auto& c : cases) {
    // The size of 5 MiB + 1 is itself off the 2 MiB grid and yet a valid offset. The negative and
    // the oversized value are both multiples of 2 MiB, so they are refused for their range and not
    // for their alignment.
    auto got = online::PeerRelayOffset(c.sending, c.peer, c.prepared, 5 * MiB + 1);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().Message(), c.want) << c.name;
  }

  // The receiver's refusals before any tunnel.
  const std::string content = contentOf(3 * MiB);
  Side down("download", content);
  // These share one receiver, so the loop below undoes the previous setup before it runs the next.
  struct Refusal {
    const char* name;
    std::function<void()> setup;
    std::string want;
  } refusals[] = {
      {"name with a folder", [&] { TransferTestAccess::change(*down.f.app, [&] { down.task->FileName = "a/b"; }); },
       "invalid relay receive name"},
      {"staging is a folder", [&] { fs::create_directories(online::PeerRelayResumableStaging(down.dest())); },
       "relay checkpoint is unavailable"},
      {"staging without a checkpoint",
       [&] { testing::WriteText(online::PeerRelayResumableStaging(down.dest()), content.substr(0, 100)); },
       "unrecognized relay checkpoint"},
  };
  for (const auto& r : refusals) {
    // remove_all takes away a file as well as a folder and does not mind if neither is there, so
    // it fits whatever the previous case left.
    fs::remove_all(online::PeerRelayResumableStaging(down.dest()));
    TransferTestAccess::change(*down.f.app, [&] { down.task->FileName = "file.bin"; });
    r.setup();
    auto got = down.f.app->preparePeerRelayReceive(down.ctx(), down.task);
    EXPECT_EQ(got ? std::string("ok") : got.error().Message(), r.want) << r.name;
  }
  EXPECT_EQ(err(down.f.app->prepareConfiguredPeerRelay(down.task, "not-an-attempt", down.ctx())),
            "invalid relay attempt");
  // The ID is well formed but has not been prepared yet. The same call gets past this check once
  // the attempt is registered below, and then stops at the digest.
  EXPECT_EQ(err(down.f.app->executeConfiguredPeerRelay(down.ctx(), down.task, kAttempt, 0, 0, std::nullopt, {})),
            "relay attempt unavailable");
  ASSERT_TRUE(down.f.app->prepareConfiguredPeerRelay(down.task, kAttempt, down.ctx()));
  // "abc" cannot be an MD5 digest, which has 32 hex digits. The receiver refuses before it takes
  // data that it could not verify at the end.
  TransferTestAccess::change(*down.f.app, [&] { down.task->FileMD5 = "abc"; });
  EXPECT_EQ(err(down.f.app->executeConfiguredPeerRelay(down.ctx(), down.task, kAttempt, 0, 0, std::nullopt, {})),
            "file verification unavailable");
}

TEST(OnlinePeerRelay, TwoAppsMove32MiBThroughTwoRelayNodes) {
  const std::string content = contentOf(32 * MiB);
  Side up("upload", content), down("download", content);
  Relays relays;
  // With true the receiver announces its offset. It has nothing staged, so the transfer starts at
  // 0 and covers the whole file.
  auto r = runAttempt(up, down, relays, kAttempt, true);
  ASSERT_TRUE(r.up) << r.up.error().Message() << up.f.logText();
  ASSERT_TRUE(r.down) << r.down.error().Message() << down.f.logText();
  EXPECT_TRUE(testing::ReadText(down.dest()) == content);
  EXPECT_EQ(down.filesNamed(".tmp"), 0u);

  auto req = up.f.peer->sent("relay_request");
  ASSERT_EQ(req.size(), 1u);
  const auto& p = *req[0].payload;
  // The request names the attempt's key instead of the task's own ID. Tunnels are admitted by this
  // key, so those of an earlier attempt cannot be taken for this one's.
  EXPECT_EQ(p["task_id"], "online-peer-" + kAttempt);
  EXPECT_EQ(p["sender_id"], up.f.me);
  EXPECT_EQ(p["receiver_id"], "peer-b");
  EXPECT_EQ(p["file_size"], 32 * MiB);
  EXPECT_EQ(p["sender_pubkey"], std::string(64, 'a'));
  for (Side* s : {&up, &down}) {
    TransferTestAccess::read(*s->f.app, [&] {
      EXPECT_EQ(s->task->Transport, "TunnelPeerRelay");
      // The stage does not present the transfer as finished: progress stays below 100 although
      // ResumeBytes already stands at the full size.
      EXPECT_LE(s->task->Progress, 99);
      EXPECT_EQ(s->task->ResumeBytes, 32 * MiB);
    });
    // Both sides must let go of the attempt after a success as well, the sender no less than the
    // receiver; an attempt still registered would go on admitting tunnels.
    EXPECT_TRUE(s->relay->rec.has("clearTunnels online-peer-" + kAttempt));
    EXPECT_EQ(OnlineTestAccess::peerRelayAttempts(*s->f.app), 0u);
  }
}

// A receiver cut mid-file: with a peer offset the resumable staging file and
// its checkpoint stay and the next attempt resumes at a 2 MiB boundary;
// without one nothing of the attempt stays and the next starts at 0.
TEST(OnlinePeerRelay, ACutReceiverResumesOrLeavesNothing) {
  struct Case {
    const char* name;
    bool announce;
  } cases[] = {{"peer offset", true}, {"no peer offset", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = contentOf(12 * MiB, 3);
    Side up("upload", content), down("download", content);
    Relays relays(8);  // slow enough that the cut falls inside the file
    // Runs repeatedly while the attempt is under way. At 3 MiB the receiver is past the first 2
    // MiB boundary, so there is something to resume, and still far from the end at 12 MiB.
    auto cut = [&](CancelFunc& cancel) {
      if (TransferTestAccess::read(*down.f.app, [&] { return down.task->ResumeBytes; }) >= 3 * MiB) cancel();
    };
    auto first = runAttempt(up, down, relays, kAttempt, c.announce, cut);
    ASSERT_FALSE(first.down);
    // Holds for both cases: an announced attempt uses the resumable file instead, and an
    // unannounced one removes its own file when it is cut.
    EXPECT_EQ(down.filesNamed(".peer-"), 0u);
    EXPECT_FALSE(fs::exists(down.dest()));

    // Asks what the next attempt would be offered, before that attempt runs.
    auto prep = down.f.app->preparePeerRelayReceive(down.ctx(), down.task);
    ASSERT_TRUE(prep) << prep.error().Message();
    if (c.announce) {
      EXPECT_GT(prep->bytes, 0);
      EXPECT_LT(prep->bytes, 12 * MiB);
      EXPECT_EQ(prep->bytes % (2 * MiB), 0);
      // The file may be longer than the offset, because the checkpoint counts whole chunks only.
      // With 3 MiB received, for instance, the offer is 2 MiB and the rest is sent again.
      EXPECT_GE(fs::file_size(online::PeerRelayResumableStaging(down.dest())), uint64_t(prep->bytes));
    } else {
      EXPECT_EQ(prep->bytes, 0);
      EXPECT_FALSE(fs::exists(online::PeerRelayResumableStaging(down.dest())));
    }
    TransferTestAccess::change(*up.f.app, [&] { up.task->Progress = 0; });
    // A retry needs an ID of its own, as the first attempt's key is no longer admitted. The relay
    // nodes are the same ones.
    auto second = runAttempt(up, down, relays, kSecondAttempt, c.announce);
    EXPECT_TRUE(second.up) << err(second.up);
    EXPECT_TRUE(second.down) << err(second.down);
    // Compares the whole file, so a gap or an overlap at the point of resumption would be found.
    EXPECT_TRUE(testing::ReadText(down.dest()) == content);
    EXPECT_EQ(down.filesNamed(".tmp"), 0u);
  }
}

TEST(OnlinePeerRelay, TunnelsThatCarryNothingTripTheWatchdog) {
  const std::string content = contentOf(4 * MiB);
  Side up("upload", content), down("download", content);
  // Shortened on the receiver alone, since it is the only side that runs its stage here.
  OnlineTestAccess::setPeerRelayNoProgressLimit(*down.f.app, 5s);
  Relays relays;
  ASSERT_TRUE(up.f.app->prepareConfiguredPeerRelay(up.task, kAttempt, up.ctx()));
  ASSERT_TRUE(down.f.app->prepareConfiguredPeerRelay(down.task, kAttempt, down.ctx()));
  // Two tunnels stand on either side before the stage begins, so what follows is caused by missing
  // data and not by a missing connection.
  ASSERT_EQ(relays.connect(up, down, kAttempt), std::make_pair(2, 2));
  const TimePoint t0 = down.f.clock->Now();
  // The sender never runs: its relays forward nothing.
  auto receiving = std::async(std::launch::async, [&] {
    return down.f.app->executeConfiguredPeerRelay(down.ctx(), down.task, kAttempt, std::nullopt, 0, std::nullopt,
                                                  {});
  });
  // Advances the fake clock by 1 s at a time. Waiting for 0 s only asks whether the future is
  // ready and does not hold up the next step.
  ASSERT_TRUE(advanceUntil(
      *down.f.clock, [&] { return receiving.wait_for(0s) == std::future_status::ready; }, 1s, 60000ms));
  // The test cancels nothing itself: the watchdog ends the stage by cancelling it, and so the
  // message is that of a cancelled context.
  EXPECT_EQ(err(receiving.get()), "context canceled");
  // The lower bound shows that the receiver was given its full 5 s; the upper one leaves room for
  // the coarse steps but rules out a much longer limit.
  EXPECT_GE(down.f.clock->Now() - t0, 5s);
  EXPECT_LT(down.f.clock->Now() - t0, 30s);
  EXPECT_EQ(down.filesNamed(".peer-"), 0u);
  // Both attempts were prepared by hand and not through runAttempt, so the test closes them
  // itself.
  down.f.app->closeConfiguredPeerRelay(kAttempt);
  up.f.app->closeConfiguredPeerRelay(kAttempt);
}

}  // namespace
}  // namespace pelorvane::app
