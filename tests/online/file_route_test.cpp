/*
 * Checks the parts of the file route protocol that need no running exchange: the request and reply
 * texts, the matching of replies to requests, plan validation, the decision after a stage is
 * closed, server stops and lease timing. Requests are compared as whole texts, so member order and
 * omitted fields count. Replies pass through decoding, then scope, then matching, and each step is
 * tested with input that fails there. The lease tests pass times in as arguments, so they run
 * without a clock or a thread.
 */
#include "online/file_route.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "base/json.h"
#include "online/control.h"

namespace pelorvane::online {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kSession = "0123456789abcdef0123456789abcdef";
const std::string kAttempt = "fedcba9876543210fedcba9876543210";
// The three IDs have the same form but different values, so a test can use one of them as a
// well-formed wrong value for another.
const std::string kRequest = "00112233445566778899aabbccddeeff";
constexpr std::string_view kRegistered[] = {"http", "pg", "mysql", "relay"};

FileRouteTaskFields task() { return {kSession, "t1", "o1", "peer", 1000, "d41d8cd98f00b204e9800998ecf8427e"}; }

// Stamping gives each request a new ID, which no fixed text could match. It is replaced by a known
// one once the task's fields are filled in.
FileRouteRequest stamped(FileRouteRequest r) {
  EXPECT_TRUE(StampFileRouteRequest(r, task()));
  r.requestID = kRequest;
  return r;
}

// Sets key material, a hash, a prefix and flags, so that the renew and close requests derived from
// it show which fields they drop and which they keep.
FileRouteRequest openRequest() {
  FileRouteRequest r;
  r.command = "open";
  r.round = 2;
  r.index = 1;
  r.channel = "http";
  r.attemptID = kAttempt;
  r.resumeBytes = 4096;
  r.publicKey = "pk";
  r.sha256 = "ab";
  r.storageNames = true;
  return stamped(r);
}

// The text has no closing brace because golden adds the command's own members and then the brace.
// It is built from kRequest and kSession, which must stay above it: globals in one file are
// initialized from top to bottom.
const std::string kCommon = R"({"request_id":")" + kRequest + R"(","command":"%s","session_id":")" + kSession +
                            R"(","task_id":"t1","offer_id":"o1","peer_id":"peer","size":1000,)"
                            R"("md5":"d41d8cd98f00b204e9800998ecf8427e")";

std::string golden(std::string_view command, std::string_view rest) {
  std::string s = kCommon;
  // The %s is a plain marker replaced by hand; no printf formatting takes place.
  s.replace(s.find("%s"), 2, command);
  return s + std::string(rest) + "}";
}

TEST(FileRouteRequest, GoldenPerCommand) {
  FileRouteRequest plan;
  plan.command = "plan";
  plan.capabilities = {"http", "pg"};
  EXPECT_EQ(*EncodeFileRouteRequest(stamped(plan)), golden("plan", R"(,"capabilities":["http","pg"])"));

  const auto open = openRequest();
  EXPECT_EQ(*EncodeFileRouteRequest(open),
            golden("open", R"(,"round":2,"index":1,"channel":"http","attempt_id":")" + kAttempt +
                               R"(","resume_bytes":4096,"public_key":"pk","sha256":"ab","storage_names":true)"));

  // The renewal is stamped and given its own prefix, 8192. The expected text has no public_key,
  // sha256 or storage_names although the open request set all three.
  auto renew = stamped(RenewRequest(open));
  renew.resumeBytes = 8192;
  EXPECT_EQ(*EncodeFileRouteRequest(renew),
            golden("renew", R"(,"round":2,"index":1,"channel":"http","attempt_id":")" + kAttempt +
                                R"(","resume_bytes":8192)"))
      << "a renewal carries only the stage's place and the receiver's prefix";

  // The close is not stamped here, so its task fields and request ID are those copied from the
  // open request. Unlike a renewal it keeps storage_names, and it still reports the open's 4096
  // bytes.
  auto close = CloseRequest(open, true);
  EXPECT_EQ(*EncodeFileRouteRequest(close),
            golden("close", R"(,"round":2,"index":1,"channel":"http","attempt_id":")" + kAttempt +
                                R"(","resume_bytes":4096,"outcome":"complete","storage_names":true)"))
      << "the close drops the key material and says complete";

  auto failed = open;
  // The unavailable flag is carried over from the open request into its close, and it is written
  // before round.
  failed.unavailable = true;
  EXPECT_EQ(*EncodeFileRouteRequest(CloseRequest(failed, false)),
            golden("close", R"(,"unavailable":true,"round":2,"index":1,"channel":"http","attempt_id":")" + kAttempt +
                                R"(","resume_bytes":4096,"storage_names":true)"))
      << "a close of a stage that did not complete has no outcome";
}

TEST(FileRouteRequest, ZeroAndEmptyFieldsAreLeftOut) {
  FileRouteRequest r;
  r.command = "open";
  EXPECT_EQ(*EncodeFileRouteRequest(stamped(r)), golden("open", ""))
      << "round, index, resume_bytes at 0 and empty texts, lists and flags are omitted; size and md5 stay";
  // Size is written even at 0. An index of -1 is written too, since just 0 counts as unset, and
  // the largest round has to come out as an unsigned number and not as -1.
  r.size = 0;
  r.round = UINT64_MAX;
  r.index = -1;
  auto text = *EncodeFileRouteRequest(r);
  EXPECT_NE(text.find(R"("size":0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("round":18446744073709551615,"index":-1})"), std::string::npos);
}

TEST(FileRouteRequest, FreshRequestIDPerExchange) {
  std::set<std::string> ids;
  // The set drops repeats, so 50 entries at the end mean that no two stamps shared an ID.
  for (int i = 0; i < 50; ++i) {
    FileRouteRequest r;
    ASSERT_TRUE(StampFileRouteRequest(r, task()));
    EXPECT_EQ(r.requestID.size(), 32u);
    EXPECT_EQ(r.requestID.find_first_not_of("0123456789abcdef"), std::string::npos) << r.requestID;
    EXPECT_EQ(r.sessionID, kSession);
    EXPECT_EQ(r.peerID, "peer");
    ids.insert(r.requestID);
  }
  EXPECT_EQ(ids.size(), 50u);
}

json replyJson(std::string_view state) {
  return {{"request_id", kRequest}, {"session_id", kSession}, {"task_id", "t1"},
          {"attempt_id", kAttempt}, {"state", state}};
}

TEST(FileRouteReply, DecodesEveryFieldAndWritesBackTheSame) {
  // Each field gets a value other than its default, so one lost in decoding or encoding would
  // break the comparison at the end.
  json j = replyJson("ready");
  j["channels"] = {"http", "pg"};
  j["revision"] = 9;
  j["token"] = "tok";
  j["object_download_host"] = "https://objects.example";
  j["peer_public_key"] = "ppk";
  j["sha256"] = "s";
  j["resume_bytes"] = 77;
  j["delivered"] = true;
  j["storage_name"] = "sn";
  j["part_name"] = "pn";
  j["storage_names_supported"] = true;
  j["pg_token_reserved"] = true;
  j["lease_seconds"] = 60;
  // Members the decoder does not know are ignored and do not make the reply invalid.
  j["unknown"] = {{"x", 1}};
  auto r = DecodeFileRouteReply(j);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->channels, (std::vector<std::string>{"http", "pg"}));
  EXPECT_EQ(r->revision, 9u);
  EXPECT_EQ(r->objectDownloadHost, "https://objects.example");
  EXPECT_EQ(r->resumeBytes, 77);
  EXPECT_TRUE(r->delivered && r->storageNamesSupported && r->pgTokenReserved);
  EXPECT_EQ(r->leaseSeconds, 60);
  auto back = DecodeFileRouteReplyText(*EncodeFileRouteReply(*r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *r);
}

TEST(FileRouteReply, WrongTypesAreDropped) {
  // Values are not converted: "10" is no number, 1 is no boolean and 1.5 is not cut to 1. A single
  // bad entry spoils the whole channels list, -1 does not fit the unsigned revision, and 1e30 is
  // beyond a 64-bit lease.
  const std::pair<const char*, json> cases[] = {
      {"request_id", 1},       {"session_id", true},       {"state", json::array()},
      {"channels", "http"},    {"channels", {"http", 1}},  {"revision", -1},
      {"resume_bytes", 1.5},   {"resume_bytes", "10"},     {"delivered", 1},
      {"lease_seconds", 60.5}, {"lease_seconds", 1e30},    {"pg_token_reserved", "true"},
  };
  for (const auto& [key, value] : cases) {
    json j = replyJson("ready");
    j[key] = value;
    auto r = DecodeFileRouteReply(j);
    ASSERT_FALSE(r) << key << "=" << value.dump();
    EXPECT_TRUE(errors::Is(r.error(), ErrFileRouteReplyInvalid)) << key;
  }
  EXPECT_FALSE(DecodeFileRouteReply(json::array()));
  EXPECT_FALSE(DecodeFileRouteReplyText("{"));
  json nulls = replyJson("ready");
  nulls["channels"] = nullptr;
  nulls["lease_seconds"] = nullptr;
  EXPECT_TRUE(DecodeFileRouteReply(nulls)) << "null is a missing member";
}

// A reply whose compact text is exactly n bytes.
json replyOfSize(size_t n) {
  json j = replyJson("ready");
  j["token"] = "";
  // The size is measured with an empty token, and each "a" then adds one byte. n must not be below
  // this base, or the unsigned subtraction wraps round to a huge length.
  const size_t base = EncodeCompact(j)->size();
  j["token"] = std::string(n - base, 'a');
  EXPECT_EQ(EncodeCompact(j)->size(), n);
  return j;
}

TEST(FileRouteReply, BoundIsOnTheReencodedText) {
  EXPECT_TRUE(DecodeFileRouteReply(replyOfSize(8192)));
  auto r = DecodeFileRouteReply(replyOfSize(8193));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrFileRouteReplyTooLarge));
  // White space does not count: the same value written loosely is taken.
  auto loose = replyOfSize(8192).dump(4);
  ASSERT_GT(loose.size(), 8192u);
  EXPECT_TRUE(DecodeFileRouteReply(*ParseJson(loose, 1 << 20)));
}

TEST(FileRouteReply, ScopeOfTheReadLoop) {
  const FileRouteReplyScope scope{"room-1", "t1", kSession};
  const json ok = replyJson("ready");
  EXPECT_TRUE(ReceiveFileRouteReply("server", "room-1", ok, scope));

  struct Case {
    const char* name;
    std::string sender, room;
    json payload;
    FileRouteReplyScope scope;
    const Error* want;
  };
  json otherTask = ok;
  otherTask["task_id"] = "t2";
  json otherSession = ok;
  otherSession["session_id"] = kAttempt;
  // The first six rows differ from the accepted call in one respect each, so each refusal has a
  // single cause. An empty task or session in the scope means there is nothing to receive for, and
  // the reply is foreign. The last row has no session either, yet it is reported as invalid:
  // decoding comes before the comparison of IDs.
  const Case cases[] = {
      {"a member sender", "member-7", "room-1", ok, scope, &ErrFileRouteReplyForeign},
      {"another room", "server", "room-2", ok, scope, &ErrFileRouteReplyForeign},
      {"another task", "server", "room-1", otherTask, scope, &ErrFileRouteReplyForeign},
      {"another session", "server", "room-1", otherSession, scope, &ErrFileRouteReplyForeign},
      {"no active task", "server", "room-1", ok, {"room-1", "", kSession}, &ErrFileRouteReplyForeign},
      {"no file route", "server", "room-1", ok, {"room-1", "t1", ""}, &ErrFileRouteReplyForeign},
      {"8,193 bytes", "server", "room-1", replyOfSize(8193), scope, &ErrFileRouteReplyTooLarge},
      {"a wrong type", "server", "room-1", json{{"task_id", 5}}, scope, &ErrFileRouteReplyInvalid},
  };
  for (const auto& c : cases) {
    auto r = ReceiveFileRouteReply(c.sender, c.room, c.payload, c.scope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), *c.want)) << c.name << ": " << r.error().Message();
  }
}

TEST(FileRouteReply, SecureRequestIDCountsOnlyFromTheSecureConnection) {
  // The arguments are the reply's request ID, the ID noted for the secure request, and whether the
  // reply came over the secure connection. Two empty IDs do not count as a match, so with no
  // secure request noted a reply without an ID passes from any socket.
  EXPECT_TRUE(SecureReplyAccepted(kRequest, kRequest, true));
  EXPECT_FALSE(SecureReplyAccepted(kRequest, kRequest, false)) << "the secure request's reply on the room socket";
  EXPECT_TRUE(SecureReplyAccepted(kAttempt, kRequest, false)) << "another request ID, from any socket";
  EXPECT_TRUE(SecureReplyAccepted("", kRequest, false)) << "no request ID, from any socket";
  EXPECT_TRUE(SecureReplyAccepted("", "", false));
}

TEST(FileRouteExchange, ReplyMatching) {
  const auto open = openRequest();
  FileRouteReply r;
  r.requestID = open.requestID;
  r.attemptID = open.attemptID;
  struct Case {
    const char* name;
    std::string requestID, attemptID, state;
    ReplyVerdict want;
  };
  // The IDs are compared before the state: a "ready" with a wrong ID is discarded. Once both
  // match, just "pending" keeps the exchange waiting, and a rejection ends it like a success,
  // leaving its meaning to the caller.
  const Case cases[] = {
      {"ready", kRequest, kAttempt, "ready", ReplyVerdict::End},
      {"a rejection ends it too", kRequest, kAttempt, "denied", ReplyVerdict::End},
      {"pending keeps waiting", kRequest, kAttempt, "pending", ReplyVerdict::Wait},
      {"another request", kSession, kAttempt, "ready", ReplyVerdict::Discard},
      {"no request ID", "", kAttempt, "ready", ReplyVerdict::Discard},
      {"a wrong attempt", kRequest, kSession, "ready", ReplyVerdict::Discard},
      {"no attempt", kRequest, "", "ready", ReplyVerdict::Discard},
  };
  for (const auto& c : cases) {
    r.requestID = c.requestID;
    r.attemptID = c.attemptID;
    r.state = c.state;
    EXPECT_EQ(MatchFileRouteReply(open, r), c.want) << c.name;
  }
  FileRouteRequest plan;
  plan.command = "plan";
  plan.requestID = kRequest;
  EXPECT_EQ(MatchFileRouteReply(plan, FileRouteReply{.requestID = kRequest, .state = "plan"}), ReplyVerdict::End)
      << "a plan matches with both attempt IDs empty";
}

TEST(FileRouteExchange, StopReplies) {
  EXPECT_TRUE(IsStopReply({.attemptID = kAttempt, .state = "stop"}));
  // The attempt is checked as hex in either case, so an upper-case ID is still a valid stop.
  EXPECT_TRUE(IsStopReply({.attemptID = "FEDCBA9876543210FEDCBA9876543210", .state = "stop"}));
  EXPECT_FALSE(IsStopReply({.attemptID = "", .state = "stop"})) << "without a valid attempt it is an ordinary reply";
  EXPECT_FALSE(IsStopReply({.attemptID = "xyz", .state = "stop"}));
  EXPECT_FALSE(IsStopReply({.attemptID = kAttempt, .state = "closed"}));
}

TEST(FileRouteExchange, AcceptedStatesAndTimeouts) {
  struct Case {
    std::string_view command, state;
    bool accepted;
  };
  // Each command has its own accepted states, so a state that is right for one is refused for
  // another: "ready" suits open but not renew. An unknown command accepts none of them, as the
  // "other" row shows.
  const Case cases[] = {
      {"plan", "plan", true},     {"plan", "ready", false},   {"open", "ready", true},
      {"open", "skipped", true},  {"open", "pending", false}, {"open", "stop", false},
      {"open", "closed", false},  {"renew", "lease", true},   {"renew", "ready", false},
      {"close", "closed", true},  {"close", "lease", false},  {"other", "plan", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptedReplyState(c.command, c.state), c.accepted) << c.command << "/" << c.state;
  for (auto cmd : {"plan", "open", "renew", "close"}) EXPECT_FALSE(AcceptedReplyState(cmd, "pending")) << cmd;

  EXPECT_EQ(FileRouteTimeout("plan"), seconds(10));
  EXPECT_EQ(FileRouteTimeout("open"), seconds(90));
  EXPECT_EQ(FileRouteTimeout("close"), seconds(10));
  // A renewal waits for the shorter of 10 s and the lease time left: 60 s left gives 10 s, 2.5 s
  // left gives 2.5 s. A lease already past gives zero and not a negative wait.
  EXPECT_EQ(FileRouteTimeout("renew", seconds(60)), seconds(10));
  EXPECT_EQ(FileRouteTimeout("renew", milliseconds(2500)), milliseconds(2500));
  EXPECT_EQ(FileRouteTimeout("renew", -seconds(1)), Duration::zero());
}

TEST(FileRoutePlan, Validation) {
  struct Case {
    const char* name;
    std::vector<std::string> plan;
    bool secure;
    bool valid;
  };
  // Names must match a registered one exactly, without repeats, but their order is the server's
  // choice. An empty plan is valid. mysql is valid only together with the secure connection.
  const Case cases[] = {
      {"empty", {}, false, true},
      {"registered, in the server's order", {"pg", "http", "relay"}, false, true},
      {"mysql with the secure connection", {"mysql", "pg"}, true, true},
      {"mysql without an origin", {"mysql"}, false, false},
      {"a repeat", {"pg", "pg"}, true, false},
      {"not registered", {"ftp"}, true, false},
      {"an empty name", {""}, true, false},
      {"a case variant", {"PG"}, true, false},
  };
  for (const auto& c : cases) {
    auto s = ValidateFileRoutePlan(c.plan, kRegistered, c.secure);
    EXPECT_EQ(bool(s), c.valid) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().Message(), "invalid file route plan") << c.name;
    }
  }
  // The capabilities keep the registered order, and mysql is left out when there is no secure
  // connection to carry it.
  EXPECT_EQ(PlanCapabilities(kRegistered, true), (std::vector<std::string>{"http", "pg", "mysql", "relay"}));
  EXPECT_EQ(PlanCapabilities(kRegistered, false), (std::vector<std::string>{"http", "pg", "relay"}));

  FileRouteRequest r;
  r.command = "plan";
  EXPECT_TRUE(UsesSecureConnection(r));
  r.command = "open";
  r.channel = "mysql";
  EXPECT_TRUE(UsesSecureConnection(r));
  r.channel = "pg";
  EXPECT_FALSE(UsesSecureConnection(r));
}

// One row of the close decision: the stage result, the close reply (none:
// lost), stopped by the server, caller ended, download, file found.
CloseInputs row(bool done, const Error* err, const FileRouteReply* reply, bool stopped = false, bool ended = false,
                bool download = false, bool found = false) {
  CloseInputs in;
  // A null err or reply leaves the field at its default, which stands for no error and for a close
  // reply that never came.
  in.stage.done = done;
  if (err) in.stage.err = *err;
  if (reply) in.closeReply = *reply;
  in.stoppedByServer = stopped;
  in.callerEnded = ended;
  in.download = download;
  in.receivedFileFound = found;
  return in;
}

TEST(FileRouteClose, Decision) {
  const Error boom = Error::New("stage failed");
  const Error cancelled = Error::New("context canceled");
  const FileRouteReply closed{.state = "closed"};
  const FileRouteReply delivered{.state = "closed", .delivered = true};
  const FileRouteReply other{.state = "ready"};
  auto expect = [](const char* name, const CloseInputs& in, bool done, const Error* err) {
    // Errors are compared by message, with an empty message standing for no error.
    auto got = DecideStageClose(in);
    EXPECT_EQ(got.done, done) << name;
    EXPECT_EQ(got.err.Message(), err ? err->Message() : "") << name;
  };
  const Error* unconfirmed = &ErrFileRouteClosureUnavailable;
  // Without a "closed" reply the result is done in each of these rows. A completed stage then ends
  // without an error, while a failed or skipped one reports that the closure is unconfirmed, since
  // the other side's state is not known.
  expect("completed, close lost", row(true, nullptr, nullptr), true, nullptr);
  expect("completed download, close lost", row(true, nullptr, nullptr, false, false, true), true, nullptr);
  expect("failed, close lost", row(false, &boom, nullptr), true, unconfirmed);
  expect("skipped, close answered otherwise", row(false, nullptr, &other), true, unconfirmed);
  expect("completed, confirmed", row(true, nullptr, &closed), true, nullptr);
  // A confirmed close that says delivered turns a failed upload into a success. For a download
  // that is not enough: the file must also be found here, or the result is neither done nor an
  // error.
  expect("failed upload, delivered", row(false, &boom, &delivered), true, nullptr);
  expect("failed download, delivered, file found", row(false, &boom, &delivered, false, false, true, true), true,
         nullptr);
  expect("failed download, delivered, no file", row(false, &boom, &delivered, false, false, true, false), false,
         nullptr);
  // A server stop is not reported as an error, even though the stage itself ended with one. If the
  // caller ended as well, the stage's own error is returned, so the caller's cancellation is not
  // lost.
  expect("stopped by the server", row(false, &cancelled, &closed, true), false, nullptr);
  expect("stopped, caller ended", row(false, &cancelled, &closed, true, true), false, &cancelled);
  expect("failed, confirmed", row(false, &boom, &closed), false, nullptr);
  expect("failed, caller ended", row(false, &boom, &closed, false, true), false, &boom);
  expect("skipped, confirmed", row(false, nullptr, &closed), false, nullptr);
  // An error outweighs the done flag: with the close confirmed and nothing delivered, the stage
  // does not count as complete.
  expect("done with an error, confirmed", row(true, &boom, &closed), false, nullptr);
}

TEST(FileRouteStops, StopBeforeDuringAndForAnotherAttempt) {
  FileRouteStops stops;
  const Context bg = Context::Background();

  // A stop can overtake the start of its stage. It is remembered, so the context that Start
  // returns for that attempt has already ended.
  stops.Stop(kAttempt);
  auto [early, releaseEarly] = stops.Start(bg, kAttempt);
  EXPECT_TRUE(early.Done()) << "a stop that came before the stage began";
  EXPECT_TRUE(releaseEarly());

  auto [other, releaseOther] = stops.Start(bg, kSession);
  stops.Stop(kRequest);
  EXPECT_FALSE(other.Done()) << "a stop for another attempt";
  stops.Stop(kSession);
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(releaseOther());

  // kRequest was named in a stop above while kSession was running. That stop has no effect here:
  // the new stage starts live, and a stop for kAttempt leaves it running.
  auto [plain, releasePlain] = stops.Start(bg, kRequest + "");
  stops.Stop(kAttempt);
  EXPECT_FALSE(plain.Done());
  // Release tells whether the server stopped the stage, which lets a caller tell a stop from an
  // ordinary end. It also ends the context in either case.
  EXPECT_FALSE(releasePlain()) << "not stopped by the server";
  EXPECT_TRUE(plain.Done()) << "release ends the stage context";
  stops.Stop(kRequest);  // after release: nothing is running
}

TimePoint t0() { return TimePoint(seconds(1000)); }

FileRouteReply ready(int64_t lease, int64_t resume = 0) {
  return {.state = "ready", .resumeBytes = resume, .leaseSeconds = lease};
}

TEST(FileRouteLease, CappedAndHalving) {
  EXPECT_EQ(FileRouteLease(t0(), ready(100000)).Deadline(), t0() + seconds(7200)) << "100,000 s counts as 7,200";
  EXPECT_EQ(FileRouteLease(t0(), ready(60, 5)).Acknowledged(), 5);

  FileRouteLease l(t0(), ready(60));
  struct Case {
    Duration elapsed, wait;
  };
  // The wait is half the time left, but at least 1 s and no longer than what is left. At 45 s, 15
  // s remain and the wait is 7.5 s; at 59.5 s the half second left wins over the 1 s minimum; from
  // 60 s on it is zero.
  const Case cases[] = {
      {seconds(0), seconds(30)},      {seconds(30), seconds(15)},      {seconds(45), milliseconds(7500)},
      {seconds(58), seconds(1)},      {milliseconds(59500), milliseconds(500)}, {seconds(60), seconds(0)},
      {seconds(70), seconds(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(l.Wait(t0() + c.elapsed), c.wait) << c.elapsed.count();
  EXPECT_EQ(l.RenewTimeout(t0()), seconds(10));
  EXPECT_EQ(l.RenewTimeout(t0() + seconds(55)), seconds(5));
}

TEST(FileRouteLease, RenewReplies) {
  struct Case {
    const char* name;
    FileRouteReply reply;
    bool keeps;
  };
  // A renewal must grant between 1 and 7,200 s. Here 7,201 is refused, whereas the lease in a
  // ready reply is capped to 7,200.
  const Case cases[] = {
      {"0 s", {.state = "lease", .leaseSeconds = 0}, false},
      {"7,201 s", {.state = "lease", .leaseSeconds = 7201}, false},
      {"negative", {.state = "lease", .leaseSeconds = -5}, false},
      {"not a lease", {.state = "closed", .leaseSeconds = 60}, false},
      {"1 s", {.state = "lease", .leaseSeconds = 1}, true},
      {"7,200 s", {.state = "lease", .leaseSeconds = 7200}, true},
  };
  for (const auto& c : cases) {
    FileRouteLease l(t0(), ready(60, 100));
    EXPECT_EQ(l.OnRenewReply(t0() + seconds(30), c.reply), c.keeps) << c.name;
    if (c.keeps)
      EXPECT_EQ(l.Deadline(), t0() + seconds(30) + seconds(c.reply.leaseSeconds)) << c.name;
    else
      EXPECT_EQ(l.Deadline(), t0() + seconds(60)) << c.name;
  }
  FileRouteLease l(t0(), ready(60, 100));
  // The ready reply acknowledged 100 bytes, so a renewal is due from 101 on: without new bytes
  // there is nothing to report.
  EXPECT_FALSE(l.RenewDue(100));
  EXPECT_TRUE(l.RenewDue(101));
  ASSERT_TRUE(l.OnRenewReply(t0(), {.state = "lease", .resumeBytes = 50, .leaseSeconds = 60}));
  EXPECT_EQ(l.Acknowledged(), 100) << "the acknowledged prefix never goes back";
  ASSERT_TRUE(l.OnRenewReply(t0(), {.state = "lease", .resumeBytes = 500, .leaseSeconds = 60}));
  EXPECT_EQ(l.Acknowledged(), 500);
}

// The keeper's turns, on a clock of our own: returns the times renewals
// went out, until the deadline passes or end.
std::vector<Duration> keeperTurns(bool growing, std::vector<Duration>* waits, Duration end) {
  FileRouteLease l(t0(), ready(60));
  TimePoint now = t0();
  int64_t prefix = 0;
  std::vector<Duration> renewals;
  // The end is checked only here, so the last turn may pass it: with 200 s and a growing prefix,
  // the turn that begins at 180 s still renews at 210 s.
  while (l.Left(now) > Duration::zero() && now - t0() < end) {
    auto w = l.Wait(now);
    if (waits) waits->push_back(w);
    now += w;
    // A wait that reaches the deadline ends the keeper before it can send a renewal for a lease
    // that has run out.
    if (l.Left(now) == Duration::zero()) break;
    if (growing) prefix += 1000;
    // Skipping leaves the deadline where it was, so the next wait is half of a smaller remainder.
    if (!l.RenewDue(prefix)) continue;
    renewals.push_back(now - t0());
    EXPECT_TRUE(l.OnRenewReply(now, {.state = "lease", .resumeBytes = prefix, .leaseSeconds = 60}));
  }
  return renewals;
}

TEST(FileRouteLease, RenewsAboutEveryHalfLeaseWhileThePrefixGrows) {
  auto r = keeperTurns(true, nullptr, seconds(200));
  ASSERT_GE(r.size(), 6u);
  // Each renewal grants a full 60 s again, so the next wait is 30 s and the renewals fall at 30,
  // 60, 90 s and so on.
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], seconds(30) * (i + 1));
}

TEST(FileRouteLease, NoRenewalWithoutGrowthAndTheKeeperEndsAtTheDeadline) {
  std::vector<Duration> waits;
  EXPECT_TRUE(keeperTurns(false, &waits, seconds(200)).empty());
  ASSERT_GE(waits.size(), 6u);
  EXPECT_EQ(waits[0], seconds(30));
  EXPECT_EQ(waits[1], seconds(15));
  EXPECT_EQ(waits[2], milliseconds(7500));
  Duration total{};
  for (auto w : waits) {
    // The waits run 30, 15, 7.5, 3.75 and 1.875 s. Half of the remaining 1.875 s would be under
    // the minimum, so 1 s follows, and then the last 0.875 s, allowed because it lands exactly on
    // 60 s.
    EXPECT_TRUE(w >= seconds(1) || total + w == seconds(60)) << "at least 1 s unless less is left";
    total += w;
  }
  EXPECT_EQ(total, seconds(60));
}

}  // namespace
}  // namespace pelorvane::online
