#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "app/signalling/signal_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string writeData(const fs::path& p, std::string_view content) {
  writeFile(p, content);
  return p.string();
}

TEST(Offers, DroppedPathsAreCheckedBeforeAnyIsAdded) {
  SignalFixture f;
  const std::string good = writeData(f.dir.path() / "a.txt", "abc");
  fs::create_directory(f.dir.path() / "folder");
  ::symlink(good.c_str(), (f.dir.path() / "link").c_str());
  ::mkfifo((f.dir.path() / "pipe").c_str(), 0600);
  const std::vector<std::string> bad = {
      (f.dir.path() / "folder").string(), "a.txt", (f.dir.path() / "missing").string(),
      (f.dir.path() / "link").string(), (f.dir.path() / "pipe").string(), "",
  };
  for (const auto& b : bad) {
    auto r = f.app->AddDroppedFiles({good, b});
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error().Message(), "请拖入有效文件，暂不支持文件夹") << b;
  }
  EXPECT_TRUE(f.app->offerListCopy().empty());

  f.app->setCurrentGroup("");
  auto r = f.app->AddDroppedFiles({good});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "请先加入房间再添加文件");
}

TEST(Offers, OwnOfferIsHashedThenAnnounced) {
  SignalFixture f;
  const std::string a = writeData(f.dir.path() / "a.txt", "hello");
  auto list = f.app->AddDroppedFiles({a});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  const FileOffer& o = (*list)[0];
  EXPECT_EQ(o.ID.size(), 6u + 32u);
  EXPECT_TRUE(o.ID.starts_with("offer_"));
  EXPECT_EQ(o.FileName, "a.txt");
  EXPECT_EQ(o.FileSize, 5);
  EXPECT_EQ(o.OwnerID, f.me);
  EXPECT_EQ(o.TransferPolicyVersion, 1);
  // The copy handed out does not change under the caller (the five bytes
  // may be hashed before the copy is taken).
  const std::string statusAtReturn = o.Status;
  ASSERT_TRUE(eventuallyTrue([&] { return f.conn->sent("file_offer").size() == 1; }));
  EXPECT_EQ((*list)[0].Status, statusAtReturn);
  auto sent = f.conn->sent("file_offer")[0];
  EXPECT_EQ(*sent.payload, (json{{"id", o.ID},
                                 {"fileName", "a.txt"},
                                 {"fileSize", 5},
                                 {"fileMD5", "5d41402abc4b2a76b9719d911017c592"},
                                 {"status", "available"},
                                 {"transferPolicyVersion", 1}}));
  auto ev = f.eventsNamed(events::kOffersUpdated);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][0][0]["fileMD5"], "5d41402abc4b2a76b9719d911017c592");
  EXPECT_FALSE(ev[0][0][0].contains("path"));
}

TEST(Offers, HashingRunsOnABoundedPool) {
  SignalFixture f(2);
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) paths.push_back(writeData(f.dir.path() / fmt::format("f{}.bin", i), std::string(4096, char('a' + i))));
  ASSERT_TRUE(f.app->AddDroppedFiles(paths));
  // Hashing workers, not threads: a worker that found no more jobs may still
  // be counted as a task while its thread ends.
  EXPECT_LE(AppTestAccess::offerHashWorkers(*f.app), 2u);
  EXPECT_TRUE(eventuallyTrue([&] { return f.conn->sent("file_offer").size() == paths.size(); }));
  auto list = f.app->offerListCopy();
  ASSERT_EQ(list.size(), paths.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].FileName, fmt::format("f{}.bin", i));  // first-added order
    EXPECT_EQ(list[i].FileMD5, Md5Hex(ByteView(std::string(4096, char('a' + i)))));
  }
}

TEST(Offers, ChecksumFailureStillAnnouncesAvailable) {
  SignalFixture f;
  // A regular file whose first read fails (even for root).
  auto r = f.app->addLocalOfferForGroup("/proc/self/mem", "room-1");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(eventuallyTrue([&] { return f.conn->sent("file_offer").size() == 1; }));
  auto sent = f.conn->sent("file_offer")[0];
  EXPECT_EQ((*sent.payload)["fileMD5"], "");
  EXPECT_EQ((*sent.payload)["status"], "available");
  EXPECT_NE(f.logText().find("md5 compute failed"), std::string::npos);
}

TEST(Offers, ChoosingAfterTheRoomChangedIsRefused) {
  SignalFixture f;
  const std::string a = writeData(f.dir.path() / "a.txt", "x");
  auto r = f.app->addLocalOfferForGroup(a, "room-0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "房间已变更，请重新添加文件");
  // Chosen while in no room: still added.
  EXPECT_TRUE(f.app->addLocalOfferForGroup(a, ""));
}

TEST(Offers, RevokeRules) {
  SignalFixture f;
  const std::string a = writeData(f.dir.path() / "a.txt", "x");
  auto list = f.app->AddDroppedFiles({a});
  ASSERT_TRUE(list);
  const std::string id = (*list)[0].ID;
  f.feed(Frame("file_offer", "peer-b", json{{"id", "offer_b"}, {"fileName", "b"}, {"fileSize", 1}}));

  auto task = std::make_shared<TransferTask>();
  task->OfferID = id;
  task->Status = "completed";
  AppTestAccess::setActiveTask(*f.app, task);
  auto r = f.app->RevokeFile(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "无法在传输中撤回文件");
  AppTestAccess::setActiveTask(*f.app, nullptr);

  r = f.app->RevokeFile("offer_b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "无权撤回此文件");
  r = f.app->RevokeFile("offer_unknown");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_TRUE(f.conn->sent("file_revoke").empty());

  r = f.app->RevokeFile(id);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ID, "offer_b");
  auto revokes = f.conn->sent("file_revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(*revokes[0].payload, (json{{"id", id}}));
}

TEST(Offers, RemoteOfferSizes) {
  struct Case {
    std::string size;  // JSON text of fileSize, "" for none
    bool stored;
    int64_t value;
  };
  const Case cases[] = {
      {"9007199254740993", true, 9007199254740993LL},
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {"-1", false, 0},
      {"\"10\"", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SignalFixture f;
    std::string payload = R"({"id":"offer_r","fileName":"r.bin")";
    if (!c.size.empty()) payload += R"(,"fileSize":)" + c.size;
    payload += "}";
    f.feed(R"({"type":"file_offer","group_key":"room-1","sender_id":"peer-b","payload":)" + payload + "}");
    auto list = f.app->offerListCopy();
    ASSERT_EQ(list.size(), c.stored ? 1u : 0u) << c.size;
    if (c.stored) {
      EXPECT_EQ(list[0].FileSize, c.value);
      EXPECT_EQ(list[0].Status, "available");
      EXPECT_EQ(list[0].OwnerID, "peer-b");
    } else {
      EXPECT_TRUE(f.sawStdErr("[Signaling] FileOffer has invalid original file size")) << c.size;
    }
  }
}

TEST(Offers, RemoteOffersChangeOnlyThroughTheirOwner) {
  SignalFixture f;
  f.feed(Frame("file_offer", "peer-b",
               json{{"id", "offer_b"}, {"fileName", "b"}, {"fileSize", 1}, {"fileMD5", "m1"}, {"transferPolicyVersion", 1}}));
  EXPECT_EQ(f.eventsNamed(events::kOffersUpdated).size(), 1u);
  // The owner updates in place: no event, an empty checksum keeps the old one.
  f.feed(Frame("file_offer", "peer-b",
               json{{"id", "offer_b"}, {"fileName", "b"}, {"fileSize", 1}, {"fileMD5", ""}, {"status", "x"}}));
  // Another member can neither change nor revoke it.
  f.feed(Frame("file_offer", "peer-c", json{{"id", "offer_b"}, {"fileName", "evil"}, {"fileSize", 9}}));
  f.feed(Frame("file_revoke", "peer-c", json{{"id", "offer_b"}}));
  f.feed(Frame("file_offer", "peer-b", json{{"id", ""}, {"fileName", "b"}, {"fileSize", 1}}));
  EXPECT_TRUE(f.sawStdErr("[Signaling] FileOffer missing required fields"));
  f.feed(Frame("file_offer", "peer-b", "text"));
  EXPECT_TRUE(f.sawStdErr("[Signaling] Invalid FileOffer payload type"));
  auto list = f.app->offerListCopy();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (FileOffer{0, "offer_b", "b", 1, "m1", "peer-b", "x", ""}));
  EXPECT_EQ(f.eventsNamed(events::kOffersUpdated).size(), 1u);

  f.feed(Frame("file_revoke", "peer-b", json{{"id", "offer_b"}}));
  EXPECT_TRUE(f.app->offerListCopy().empty());
  // Within 100 ms of the first event: the page hears of it at the interval's end.
  f.clock->Advance(100ms);
  EXPECT_TRUE(eventuallyTrue([&] { return f.eventsNamed(events::kOffersUpdated).size() == 2; }));
  EXPECT_EQ(f.eventsNamed(events::kOffersUpdated).back(), json::array({json::array()}));
}

// A member back in the room (or restarted) offers the same file under a new
// id: the new offer replaces the old one, whose id nobody serves any more.
// Without a checksum, or from another member, an offer is its own.
TEST(Offers, TheSameFileOfferedAgainReplacesTheOldOffer) {
  SignalFixture f;
  auto offer = [](std::string id, std::string md5, int64_t size = 5) {
    return json{{"id", std::move(id)}, {"fileName", "a.bin"}, {"fileSize", size}, {"fileMD5", std::move(md5)}};
  };
  f.feed(Frame("file_offer", "peer-b", offer("old", "ABCDEF")));
  f.feed(Frame("file_offer", "peer-b", offer("other", "ABCDEF", 6)));  // another size: another file
  f.feed(Frame("file_offer", "peer-c", offer("theirs", "abcdef")));    // another owner
  f.feed(Frame("file_offer", "peer-b", offer("bare-1", "")));
  f.feed(Frame("file_offer", "peer-b", offer("bare-2", "")));  // no checksum: not known to be the same
  f.feed(Frame("file_offer", "peer-b", offer("new", "abcdef")));
  std::vector<std::string> ids;
  for (const auto& o : f.app->offerListCopy()) ids.push_back(o.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"other", "theirs", "bare-1", "bare-2", "new"}));
  // The new one is indexed in turn: offered once more, it goes too.
  f.feed(Frame("file_offer", "peer-b", offer("newer", "ABCDEF")));
  ids.clear();
  for (const auto& o : f.app->offerListCopy()) ids.push_back(o.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"other", "theirs", "bare-1", "bare-2", "newer"}));
  // A revoke of the old id changes nothing now.
  f.feed(Frame("file_revoke", "peer-b", json{{"id", "new"}}));
  EXPECT_EQ(f.app->offerListCopy().size(), 5u);
}

// Names and sizes a peer sends under an offer id: a new offer with a control
// character in its name is dropped, and a later offer under a listed id
// (whoever speaks for its owner) renames or resizes nothing, so a download is
// saved under the name first listed.
TEST(Offers, PeerNamesAndTheirRenames) {
  struct Case {
    std::string rule;
    std::string name;
    bool listed;  // as a new offer
  };
  const Case cases[] = {
      {"NUL before a path", std::string("pwn_nul.txt\0../../x", 19), false},
      {"NUL alone", std::string("\0", 1), false},
      {"line feed", "a\nb.txt", false},
      {"escape sequence", "\x1b[31mred.txt", false},
      {"DEL", "del\x7f.bin", false},
      {"C1 control", "c1\u0085.bin", false},
      {"right-to-left override (shown, dropped on disk)", "pwn_\u202etxt.exe", true},
      {"ordinary name", "报告.pdf", true},
      {"path in the name (its last element is saved)", "dir/x.txt", true},
  };
  for (const auto& c : cases) {
    SignalFixture f;
    f.feed(Frame("file_offer", "peer-b", json{{"id", "offer_n"}, {"fileName", c.name}, {"fileSize", 3}}));
    auto list = f.app->offerListCopy();
    ASSERT_EQ(list.size(), c.listed ? 1u : 0u) << c.rule;
    if (c.listed) {
      EXPECT_EQ(list[0].FileName, c.name) << c.rule;
    } else {
      EXPECT_TRUE(f.sawStdErr("[Signaling] FileOffer name holds a control character (1 dropped so far)")) << c.rule;
    }

    // The same name as a rename of a listed offer, and a resize.
    SignalFixture g;
    g.feed(Frame("file_offer", "peer-b", json{{"id", "offer_r"}, {"fileName", "real.bin"}, {"fileSize", 3}}));
    g.feed(Frame("file_offer", "peer-b",
                 json{{"id", "offer_r"}, {"fileName", c.name}, {"fileSize", 3}, {"status", "renamed"}}));
    g.feed(Frame("file_offer", "peer-b",
                 json{{"id", "offer_r"}, {"fileName", "real.bin"}, {"fileSize", 4}, {"status", "resized"}}));
    list = g.app->offerListCopy();
    ASSERT_EQ(list.size(), 1u) << c.rule;
    EXPECT_EQ(list[0], (FileOffer{0, "offer_r", "real.bin", 3, "", "peer-b", "available", ""})) << c.rule;
  }
}

// A burst of changes reaches the page as at most one event per 100 ms, the
// last one with the list as it stands.
TEST(Offers, PageEventsAreCoalesced) {
  SignalFixture f;
  auto offer = [](int i) { return json{{"id", fmt::format("offer_{}", i)}, {"fileName", "f"}, {"fileSize", i}}; };
  for (int i = 0; i < 300; ++i) f.feed(Frame("file_offer", "peer-b", offer(i)));
  EXPECT_EQ(f.eventsNamed(events::kOffersUpdated).size(), 1u);
  f.clock->Advance(99ms);
  ASSERT_TRUE(AppTestAccess::waitIdle(*f.app));
  EXPECT_EQ(f.eventsNamed(events::kOffersUpdated).size(), 1u);
  f.clock->Advance(1ms);
  ASSERT_TRUE(eventuallyTrue([&] { return f.eventsNamed(events::kOffersUpdated).size() == 2; }));
  EXPECT_EQ(f.eventsNamed(events::kOffersUpdated).back()[0].size(), 300u);
  // A quiet interval passes without an event; the next change is told at once.
  f.clock->Advance(100ms);
  ASSERT_TRUE(AppTestAccess::waitIdle(*f.app));
  EXPECT_EQ(f.eventsNamed(events::kOffersUpdated).size(), 2u);
  f.feed(Frame("file_revoke", "peer-b", json{{"id", "offer_0"}}));
  EXPECT_EQ(f.eventsNamed(events::kOffersUpdated).size(), 3u);
  EXPECT_EQ(f.eventsNamed(events::kOffersUpdated).back()[0].size(), 299u);
}

TEST(Offers, RemoteOfferLimits) {
  struct Case {
    std::string rule;
    json payload;
    bool stored;
    int64_t version;
  };
  auto base = [](json extra) {
    json p = {{"id", "offer_r"}, {"fileName", "r.bin"}, {"fileSize", 1}};
    p.update(extra);
    return p;
  };
  const Case cases[] = {
      {"id at its limit", base({{"id", std::string(kMaxOfferIDBytes, 'i')}}), true, 0},
      {"id too long", base({{"id", std::string(kMaxOfferIDBytes + 1, 'i')}}), false, 0},
      {"name at its limit", base({{"fileName", std::string(kMaxOfferNameBytes, 'n')}}), true, 0},
      {"name too long", base({{"fileName", std::string(kMaxOfferNameBytes + 1, 'n')}}), false, 0},
      {"checksum too long", base({{"fileMD5", std::string(kMaxOfferMD5Bytes + 1, 'a')}}), false, 0},
      {"status too long", base({{"status", std::string(kMaxOfferStatusBytes + 1, 's')}}), false, 0},
      {"policy version 1", base({{"transferPolicyVersion", 1}}), true, 1},
      {"policy version 1.9", base({{"transferPolicyVersion", 1.9}}), true, 1},
      {"policy version 1e300", base({{"transferPolicyVersion", 1e300}}), true, 0},
      {"policy version -1e300", base({{"transferPolicyVersion", -1e300}}), true, 0},
      {"policy version 2^64", base({{"transferPolicyVersion", 18446744073709551615ULL}}), true, 0},
      {"policy version as text", base({{"transferPolicyVersion", "1"}}), true, 0},
  };
  for (const auto& c : cases) {
    SignalFixture f;
    f.feed(Frame("file_offer", "peer-b", c.payload));
    auto list = f.app->offerListCopy();
    ASSERT_EQ(list.size(), c.stored ? 1u : 0u) << c.rule;
    if (c.stored) {
      EXPECT_EQ(list[0].TransferPolicyVersion, c.version) << c.rule;
    } else {
      EXPECT_TRUE(f.sawStdErr("[Signaling] FileOffer exceeds the offer limits (1 dropped so far)")) << c.rule;
    }
  }

  // Counts: per member, then for the whole room; updates of listed offers still apply.
  SignalFixture f;
  auto offer = [](std::string id) { return json{{"id", std::move(id)}, {"fileName", "f"}, {"fileSize", 1}}; };
  for (size_t i = 0; i <= kMaxRemoteOffersPerMember; ++i) f.feed(Frame("file_offer", "peer-0", offer(fmt::format("b{}", i))));
  EXPECT_EQ(f.app->offerListCopy().size(), kMaxRemoteOffersPerMember);
  EXPECT_TRUE(f.sawStdErr("[Signaling] FileOffer dropped: offer limit reached (1 dropped so far)"));
  f.feed(Frame("file_offer", "peer-0", json{{"id", "b0"}, {"fileName", "f"}, {"fileSize", 1}, {"status", "again"}}));
  EXPECT_EQ(f.app->offerListCopy()[0].Status, "again");
  const size_t members = kMaxRemoteOffers / kMaxRemoteOffersPerMember;
  for (size_t m = 1; m < members; ++m)
    for (size_t i = 0; i < kMaxRemoteOffersPerMember; ++i)
      f.feed(Frame("file_offer", fmt::format("peer-{}", m), offer(fmt::format("m{}-{}", m, i))));
  EXPECT_EQ(f.app->offerListCopy().size(), kMaxRemoteOffers);
  f.feed(Frame("file_offer", "peer-new", offer("late")));
  EXPECT_EQ(f.app->offerListCopy().size(), kMaxRemoteOffers);
  // Own offers do not count against the room's limit; a revoke makes room.
  const std::string own = writeData(f.dir.path() / "own.txt", "mine");
  ASSERT_TRUE(f.app->AddDroppedFiles({own}));
  f.feed(Frame("file_revoke", "peer-1", json{{"id", "m1-0"}}));
  f.feed(Frame("file_offer", "peer-new", offer("late")));
  EXPECT_EQ(f.app->offerListCopy().size(), kMaxRemoteOffers + 1);
}

// An offer that no task will hash is not listed, and the hashing slots are
// as they were.
TEST(Offers, AddFailsWholeWhenHashingCannotStart) {
  SignalFixture f(0, nullptr, nullptr, 1);
  auto release = std::make_shared<Signal>();
  ASSERT_TRUE(AppTestAccess::holdTaskSlot(*f.app, release));
  const std::string a = writeData(f.dir.path() / "a.txt", "aaa");
  const std::string b = writeData(f.dir.path() / "b.txt", "bbb");
  auto r = f.app->AddDroppedFiles({a, b});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "文件添加失败，请确认房间和文件状态后重试");
  EXPECT_TRUE(f.app->offerListCopy().empty());
  EXPECT_EQ(AppTestAccess::offerHashState(*f.app), (std::pair<size_t, size_t>{0, 0}));
  auto direct = f.app->addLocalOfferForGroup(a, "room-1");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), "暂时无法添加文件，请重试");
  release->Fire();
  ASSERT_TRUE(eventuallyTrue([&] { return AppTestAccess::runningTasks(*f.app) == 0; }));
  ASSERT_TRUE(f.app->AddDroppedFiles({a}));
  EXPECT_TRUE(eventuallyTrue([&] { return f.conn->sent("file_offer").size() == 1; }));
}

TEST(Offers, NewMemberGetsOnlyAvailableOwnOffers) {
  SignalFixture f;
  const std::string a = writeData(f.dir.path() / "a.txt", "x");
  ASSERT_TRUE(f.app->AddDroppedFiles({a}));
  ASSERT_TRUE(eventuallyTrue([&] { return f.conn->sent("file_offer").size() == 1; }));
  AppTestAccess::addOffer(*f.app, FileOffer{1, "offer_prep", "p", 1, "", f.me, "preparing", "/x"});
  f.feed(Frame("file_offer", "peer-b", json{{"id", "offer_b"}, {"fileName", "b"}, {"fileSize", 1}}));
  f.svc->newMember = true;
  f.feed(Frame("join", "peer-c", json::object()));
  ASSERT_TRUE(AppTestAccess::waitIdle(*f.app));
  EXPECT_TRUE(f.svc->rec.has("advertise false"));
  auto sent = f.conn->sent("file_offer");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload, sent[0].payload);
  // A join of a known member re-announces nothing.
  f.svc->newMember = false;
  f.feed(Frame("join", "peer-c", json::object()));
  ASSERT_TRUE(AppTestAccess::waitIdle(*f.app));
  EXPECT_EQ(f.conn->sent("file_offer").size(), 2u);
  // A burst of joins within a second: one more announcement, after them all.
  f.svc->newMember = true;
  for (int i = 0; i < 2000; ++i) f.feed(Frame("join", fmt::format("peer-{}", i), json::object()));
  ASSERT_TRUE(AppTestAccess::waitIdle(*f.app));
  EXPECT_EQ(f.conn->sent("file_offer").size(), 2u);
  f.clock->Advance(1s);
  ASSERT_TRUE(eventuallyTrue([&] { return f.conn->sent("file_offer").size() == 3; }));
  ASSERT_TRUE(AppTestAccess::waitIdle(*f.app));
  EXPECT_EQ(f.conn->sent("file_offer").size(), 3u);
  EXPECT_EQ(AppTestAccess::runningTasks(*f.app), 0u);
}

TEST(Offers, PageOperations) {
  SignalFixture f;
  const std::string a = writeData(f.dir.path() / "a.txt", "x");
  auto r = f.app->Call("AddDroppedFiles", json::array({json::array({a})}).dump());
  ASSERT_TRUE(r) << r.error().Message();
  auto list = json::parse(*r);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["ownerId"], f.me);
  // The list as it stands: the one-byte file may be hashed already.
  if (list[0]["status"] == "preparing") {
    EXPECT_FALSE(list[0].contains("fileMD5"));
  } else {
    EXPECT_EQ(list[0]["status"], "available");
    EXPECT_EQ(list[0].value("fileMD5", ""), "9dd4e461268c8034f5c8564e155c67a6");
  }
  EXPECT_EQ(*f.app->Call("RemoveFile", R"(["x"])"), "[]");
  EXPECT_EQ(*f.app->Call("ReorderFiles", R"([["x"]])"), "[]");
  EXPECT_EQ(*f.app->Call("RequestTransfer", R"(["x"])"), "null");
  EXPECT_FALSE(f.app->Call("RevokeFile", "[]"));
  // A cancelled dialog answers the list as it stands.
  auto sel = f.app->Call("SelectFile", "[]");
  ASSERT_TRUE(sel);
  EXPECT_EQ(json::parse(*sel).size(), 1u);
}

}  // namespace
}  // namespace pelorvane::app
