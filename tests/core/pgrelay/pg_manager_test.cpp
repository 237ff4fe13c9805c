#include "core/pgrelay/pg_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/pgrelay/pg_dsn.h"
#include "core/pgrelay/pg_pool.h"
#include "support/eventually.h"
#include "support/pg_server.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using testing::PgServer;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

class PGManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = testing::SharedPgServer(&why);
    ASSERT_NE(server_, nullptr) << why;
  }
  std::shared_ptr<PGManager> connected(std::string dsn, PGManagerOptions opts = {}) {
    auto m = std::make_shared<PGManager>(std::move(dsn), std::move(opts));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto st = m->ConnectContext(ctx);
    cancel();
    EXPECT_TRUE(st) << st.error().Message();
    return m;
  }
  int64_t backends(std::string_view extra = "") {
    auto n = server_->Scalar("SELECT count(*) FROM pg_stat_activity WHERE usename = 'pvuser'" + std::string(extra));
    return n ? std::stoll(*n) : -1;
  }
  PgServer* server_ = nullptr;
};

TEST_F(PGManagerTest, StatementTexts) {
  const std::string t = "transfer_Room42";
  EXPECT_EQ(pgStatementText(PGStatement::Insert, t),
            "INSERT INTO \"transfer_Room42\" (file_name, chunk_idx, data) VALUES ($1, $2, $3)");
  EXPECT_EQ(pgStatementText(PGStatement::Upsert, t),
            "INSERT INTO \"transfer_Room42\" (file_name, chunk_idx, data) VALUES ($1, $2, $3)\n\t\t"
            "ON CONFLICT (file_name, chunk_idx) DO UPDATE SET data=EXCLUDED.data");
  EXPECT_EQ(pgStatementText(PGStatement::PollNext, t),
            "SELECT chunk_idx, octet_length(data), CASE WHEN octet_length(data) <= $3 THEN data END FROM "
            "\"transfer_Room42\" WHERE file_name = $1 AND chunk_idx > $2 ORDER BY chunk_idx ASC LIMIT 1");
  EXPECT_EQ(pgStatementText(PGStatement::PollLowest, t),
            "SELECT chunk_idx, octet_length(data), CASE WHEN octet_length(data) <= $2 THEN data END FROM "
            "\"transfer_Room42\" WHERE file_name = $1 ORDER BY chunk_idx ASC LIMIT 1");
  EXPECT_EQ(pgStatementText(PGStatement::DeleteOne, t),
            "DELETE FROM \"transfer_Room42\" WHERE file_name = $1 AND chunk_idx = $2");
  EXPECT_EQ(pgStatementText(PGStatement::DeleteAll, t), "DELETE FROM \"transfer_Room42\" WHERE file_name = $1");
  EXPECT_EQ(pgStatementText(PGStatement::Count, t), "SELECT COUNT(*) FROM \"transfer_Room42\" WHERE file_name = $1");
  EXPECT_EQ(pgStatementText(PGStatement::ExistsAtOrAbove, t),
            "SELECT 1 FROM \"transfer_Room42\" WHERE file_name = $1 AND chunk_idx >= $2 LIMIT 1");
}

TEST_F(PGManagerTest, ChunkStatements) {
  ASSERT_TRUE(server_->CreateChunkTable("Room42"));
  ASSERT_TRUE(server_->CreateChunkTable("Wide", "bigint"));
  ASSERT_TRUE(server_->CreateChunkTable("Narrow", "smallint"));
  auto proxy = testing::TcpProxy::Start(server_->port());
  ASSERT_NE(proxy, nullptr);
  auto m = connected(server_->URLForPort(proxy->port()));
  ASSERT_TRUE(m->Connected());
  const std::string k = "Room42";

  // The key keeps its letter case.
  for (int64_t i : {9, 3, 5}) ASSERT_TRUE(m->UploadChunk(k, "a.bin", i, bytesOf("chunk" + std::to_string(i))));
  auto rows = server_->ChunkRows(k, "a.bin");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(server_->Scalar("SELECT to_regclass('\"transfer_room42\"') IS NULL").value(), "t");

  // Poll next and lowest; no rows is one error value.
  auto next = m->PollChunk(k, "a.bin", 4);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->index, 5);
  EXPECT_EQ(next->data, bytesOf("chunk5"));
  EXPECT_EQ(m->PollAnyChunk(k, "a.bin").value().index, 3);
  for (int64_t i : {2, 4}) ASSERT_TRUE(m->UploadChunk(k, "b.bin", i, bytesOf("x")));
  auto none = m->PollChunk(k, "b.bin", 4);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoRows));
  EXPECT_TRUE(errors::Is(m->PollAnyChunk(k, "empty").error(), ErrNoRows));

  // Insert twice fails with the unique violation; upsert replaces.
  auto dup = m->UploadChunk(k, "a.bin", 5, bytesOf("again"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(PGErrorCode(dup.error()), "23505");
  EXPECT_TRUE(errors::Is(dup.error(), PGStateError("23505")));
  ASSERT_TRUE(m->UpsertChunk(k, "u.bin", 1, bytesOf("first")));
  ASSERT_TRUE(m->UpsertChunk(k, "u.bin", 1, bytesOf("second")));
  EXPECT_EQ(m->PollAnyChunk(k, "u.bin").value().data, bytesOf("second"));

  // Exists at or above, count, deletes.
  ASSERT_TRUE(m->UploadChunk(k, "e.bin", 7, bytesOf("7")));
  EXPECT_TRUE(m->HasChunkAtOrAbove(k, "e.bin", 7).value());
  EXPECT_FALSE(m->HasChunkAtOrAbove(k, "e.bin", 8).value());
  EXPECT_FALSE(m->HasChunkAtOrAbove(k, "nothing", 7).value());
  auto missing = m->HasChunkAtOrAbove("NoSuchTable", "e.bin", 7);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), PGStateError("42P01"))) << missing.error().Message();
  EXPECT_EQ(m->GetChunkCount(k, "a.bin").value(), 3);
  EXPECT_TRUE(m->DeleteChunk(k, "a.bin", 5));
  EXPECT_TRUE(m->DeleteChunk(k, "a.bin", 5)) << "deleting a missing row is no error";
  EXPECT_EQ(m->GetChunkCount(k, "a.bin").value(), 2);
  EXPECT_TRUE(m->DeleteFile(k, "a.bin"));
  EXPECT_EQ(m->GetChunkCount(k, "a.bin").value(), 0);
  EXPECT_EQ(m->GetChunkCount(k, "b.bin").value(), 2) << "other streams stay";

  // Bytes in binary both ways; the index read by its column type.
  Bytes all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(m->UploadChunk("Wide", "w", 5'000'000'000, all));
  auto wide = m->PollAnyChunk("Wide", "w");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->index, 5'000'000'000);
  EXPECT_EQ(wide->data, all);
  ASSERT_TRUE(m->UploadChunk("Narrow", "n", -7, Bytes{}));
  auto narrow = m->PollChunk("Narrow", "n", -8);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->index, -7);
  EXPECT_TRUE(narrow->data.empty());
  EXPECT_FALSE(m->UploadChunk(k, std::string("nul\0name", 8), 1, all)) << "a name the server cannot hold";

  // Refused keys: an error, and not one byte sent.
  uint64_t before = proxy->BytesToTarget();
  for (std::string bad : {"Room-42", "", "Raum\xc3\xa4", "a b", "x\"y"}) {
    for (const Error& e : {m->UploadChunk(bad, "n", 0, all).error(), m->UpsertChunk(bad, "n", 0, all).error(),
                           m->PollChunk(bad, "n", 0).error(), m->PollAnyChunk(bad, "n").error(),
                           m->DeleteChunk(bad, "n", 0).error(), m->DeleteFile(bad, "n").error(),
                           m->GetChunkCount(bad, "n").error(), m->HasChunkAtOrAbove(bad, "n", 0).error()}) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidGroupKey)) << bad;
      EXPECT_EQ(e.Message(), "invalid groupKey: only [a-zA-Z0-9] is allowed");
    }
  }
  EXPECT_EQ(proxy->BytesToTarget(), before);
  EXPECT_TRUE(m->Close());
}

TEST_F(PGManagerTest, PollsFetchNoRowAboveTheBound) {
  ASSERT_TRUE(server_->CreateChunkTable("Bound"));
  auto m = connected(server_->URL());
  const std::string k = "Bound";
  ASSERT_TRUE(m->UploadChunk(k, "s", 1, bytesOf("0123456789")));
  ASSERT_TRUE(m->UploadChunk(k, "s", 2, bytesOf("0123456789a")));
  ASSERT_TRUE(m->UploadChunk(k, "e", 0, Bytes{}));
  struct Case {
    const char* rule;
    bool lowest;
    int64_t after, bound;
    int64_t want;     // the index read, or the index refused
    bool tooLarge;
  } cases[] = {
      {"a row of the bound's length", false, 0, 10, 1, false},
      {"one byte more", false, 1, 10, 2, true},
      {"within a larger bound", false, 1, 11, 2, false},
      {"the lowest row, refused", true, 0, 9, 1, true},
      {"the lowest row, read", true, 0, 10, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    int64_t refused = -100;
    auto got = c.lowest ? m->PollAnyChunkContext(Context::Background(), k, "s", c.bound, &refused)
                        : m->PollChunkContext(Context::Background(), k, "s", c.after, c.bound, &refused);
    if (c.tooLarge) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrPGChunkTooLarge));
      EXPECT_EQ(got.error().Message(), fmt::format("database chunk is larger than allowed: chunk {} holds {} bytes, "
                                                   "at most {}", c.want, c.bound + 1, c.bound));
      EXPECT_EQ(refused, c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->index, c.want);
      EXPECT_EQ(int64_t(got->data.size()), c.want == 1 ? 10 : 11);
      EXPECT_EQ(refused, -100);
    }
  }
  EXPECT_TRUE(m->PollAnyChunkContext(Context::Background(), k, "e", 0)) << "an empty row fits a bound of 0";
  EXPECT_TRUE(m->PollAnyChunkContext(Context::Background(), k, "e", -5)) << "a negative bound counts as 0";

  // Without a bound of its own a poll takes the largest row a writer makes.
  ASSERT_TRUE(m->UploadChunk(k, "big", 0, Bytes(1000, 7)));
  EXPECT_EQ(m->PollAnyChunk(k, "big").value().data, Bytes(1000, 7));
  ASSERT_TRUE(server_->Exec("INSERT INTO \"transfer_Bound\" (file_name, chunk_idx, data) VALUES ('big', 1, "
                            "convert_to(repeat('x', " + std::to_string(kPGMaxChunkBytes + 1) + "), 'UTF8'))"));
  auto big = m->PollChunk(k, "big", 0);
  ASSERT_FALSE(big);
  EXPECT_TRUE(errors::Is(big.error(), ErrPGChunkTooLarge)) << big.error().Message();
  EXPECT_EQ(server_->Scalar("SELECT count(*) FROM \"transfer_Bound\" WHERE file_name = 'big'").value(), "2")
      << "a refused row stays";
  EXPECT_TRUE(m->Close());
}

TEST_F(PGManagerTest, VerifiesTheServerCertificate) {
  // Another test CA's certificate, and the server's strings without a TLS
  // choice (then verify-full against the system store, which does not know
  // the test CA) or with TLS off.
  testing::TempDir dir;
  auto other = testing::MakeTestCertificates();
  ASSERT_TRUE(other);
  const std::string wrongCA = (dir / "other-ca.pem").string();
  testing::WriteText(wrongCA, other->caCert);
  const std::string bare = "postgres://" + std::string(PgServer::kUser) + ":" + server_->password() + "@127.0.0.1:" +
                           std::to_string(server_->port()) + "/" + std::string(PgServer::kDatabase);
  const std::string bareKeyword = "host=127.0.0.1 port=" + std::to_string(server_->port()) + " user=" +
                                  std::string(PgServer::kUser) + " password=" + server_->password() +
                                  " dbname=" + std::string(PgServer::kDatabase);
  struct Case {
    const char* rule;
    std::string dsn;
    bool connects;
    const char* tls;  // whether the session made is encrypted
  } cases[] = {
      {"the test CA verifies the server", server_->URL() + "&application_name=pvtls0", true, "true"},
      {"the keyword form too", server_->KeywordDSN() + " application_name=pvtls1", true, "true"},
      {"another CA does not", server_->URLForPort(server_->port(), wrongCA) + "&application_name=pvtls2", false, ""},
      {"no sslmode: the system store does not know the test CA", bare + "?application_name=pvtls3", false, ""},
      {"no sslmode, keyword form", bareKeyword + " application_name=pvtls4", false, ""},
      {"no sslmode, the test CA named", bare + "?sslrootcert=" + server_->caFile() + "&application_name=pvtls5",
       true, "true"},
      {"sslmode=disable is kept", bare + "?sslmode=disable&application_name=pvtls6", true, "false"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.rule);
    PGManager m(c.dsn);
    auto st = m.ConnectContext(WithTimeout(Context::Background(), 30s).first);
    EXPECT_EQ(bool(st), c.connects) << (st ? "" : st.error().Message());
    if (!st) {
      EXPECT_EQ(st.error().Message().find(server_->password()), std::string::npos) << st.error().Message();
      EXPECT_NE(st.error().Message().find("certificate"), std::string::npos) << st.error().Message();
      continue;
    }
    EXPECT_EQ(server_->Scalar("SELECT bool_and(s.ssl)::text FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
                              "WHERE a.application_name = 'pvtls" + std::to_string(i) + "'")
                  .value(),
              c.tls);
    EXPECT_TRUE(m.Close());
  }
}

TEST_F(PGManagerTest, ConnectAndClose) {
  // Unconnected: statements fail without a pool; Close is harmless, twice.
  PGManager idle(server_->URL());
  auto closedErr = idle.DeleteFile("Room42", "x");
  ASSERT_FALSE(closedErr);
  EXPECT_EQ(closedErr.error().Message(), "pg db closed");
  EXPECT_TRUE(idle.Close());
  EXPECT_TRUE(idle.Close());

  // Failed connects leave nothing open and never show the password.
  std::string wrong = server_->URL();
  wrong.replace(wrong.find(server_->password()), server_->password().size(), "wrongpassword123");
  PGManager bad(wrong);
  auto st = bad.ConnectContext(WithTimeout(Context::Background(), 30s).first);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().find("wrongpassword123"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(bad.Connected());
  EXPECT_TRUE(bad.Close());
  PGManager malformed("host=127.0.0.1 password='hunter2secret");
  auto parse = malformed.Connect();
  ASSERT_FALSE(parse);
  EXPECT_TRUE(errors::Is(parse.error(), ErrInvalidPGConfig));
  EXPECT_EQ(parse.error().Message().find("hunter2"), std::string::npos);
  PGManager expired(server_->URL());
  auto [late, cancelLate] = WithTimeout(Context::Background(), 1ns);
  std::this_thread::sleep_for(1ms);
  auto lateSt = expired.ConnectContext(late);
  ASSERT_FALSE(lateSt);
  EXPECT_TRUE(errors::Is(lateSt.error(), ErrDeadlineExceeded));

  // The keyword form connects too; Close twice; a closed manager reconnects.
  ASSERT_TRUE(server_->CreateChunkTable("Conn"));
  auto m = connected(server_->KeywordDSN());
  EXPECT_TRUE(m->Connect()) << "a connected manager returns at once";
  EXPECT_TRUE(m->Close());
  EXPECT_TRUE(m->Close());
  EXPECT_TRUE(errors::Is(m->GetChunkCount("Conn", "x").error(), ErrPGDBClosed));
  EXPECT_TRUE(errors::Is(m->FolderContent()->GetChunkCount("Conn", "x").error(), ErrPGDBClosed));
  ASSERT_TRUE(m->Connect());
  EXPECT_EQ(m->GetChunkCount("Conn", "x").value(), 0);
  EXPECT_TRUE(m->Close());
}

TEST_F(PGManagerTest, ConnectToAServerThatNeverAnswers) {
  // The client library raises a time-out of 1 s to 2 s: the context's own
  // deadline ends the connect first; without one the string's limit does.
  auto proxy = testing::TcpProxy::Start(server_->port());
  ASSERT_NE(proxy, nullptr);
  proxy->SetStalled(true);
  struct Case {
    const char* rule;
    std::string query;
    Duration deadline;  // 0: none
    const Error* want;
  } cases[] = {
      {"1 s left", "", 1s, &ErrDeadlineExceeded},
      {"no deadline, the string's 1 s (read as 2 s)", "&connect_timeout=1", 0s, &ErrPGConnectTimeout},
  };
  uint64_t accepted = 0;
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    PGManager m(server_->URLForPort(proxy->port()) + c.query, {.clock = clock});
    auto [ctx, cancel] = c.deadline > 0s ? WithTimeout(Context::WithClock(clock), c.deadline)
                                         : WithCancel(Context::WithClock(clock));
    Status st;
    std::atomic<bool> returned{false};
    std::thread t([&] {
      st = m.ConnectContext(ctx);
      returned = true;
    });
    // On a failed step the connect is cancelled, so the thread always ends.
    struct Joiner {
      std::thread& t;
      std::function<void()> cancel;
      ~Joiner() {
        cancel();
        t.join();
      }
    } joiner{t, cancel};
    ASSERT_TRUE(testing::Eventually([&] { return proxy->Accepted() > accepted; })) << c.rule;
    accepted = proxy->Accepted();
    ASSERT_TRUE(clock->WaitForTimers(c.deadline > 0s ? 2 : 1)) << c.rule;
    clock->Advance(1999ms);
    if (c.deadline == 0s) {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(returned.load()) << c.rule;
      clock->Advance(1ms);
    }
    ASSERT_TRUE(testing::Eventually([&] { return returned.load(); })) << c.rule;
    ASSERT_FALSE(st) << c.rule;
    EXPECT_TRUE(errors::Is(st.error(), *c.want)) << c.rule << ": " << st.error().Message();
    EXPECT_FALSE(m.Connected());
  }
}

TEST_F(PGManagerTest, URLRewriteReachesTheServerUnchanged) {
  // With a deadline the URL is re-encoded (connect_timeout added): the
  // server must see the application name exactly as written.
  auto m = connected(server_->URL() + "&application_name=pv%20app+x");
  ASSERT_TRUE(m->Connected());
  EXPECT_EQ(server_->Scalar("SELECT string_agg(DISTINCT application_name, ',') FROM pg_stat_activity WHERE usename = "
                            "'pvuser' AND application_name LIKE 'pv%'")
                .value(),
            "pv app+x");
  m->Close();
}

TEST_F(PGManagerTest, PoolsOpenLazilyAndRetireOnTheClock) {
  ASSERT_TRUE(server_->CreateChunkTable("Lazy"));
  auto clock = std::make_shared<FakeClock>();
  auto m = connected(server_->URL() + "&application_name=pvlazy", {.clock = clock});
  auto lazy = [&] { return backends(" AND application_name = 'pvlazy'"); };
  EXPECT_EQ(lazy(), 1) << "the ping's connection only";
  EXPECT_EQ(m->DB()->Stats().open, 1);
  auto folder = m->FolderContent();
  ASSERT_NE(folder.get(), m.get());
  ASSERT_TRUE(folder->UploadChunk("Lazy", "f", 0, bytesOf("x")));
  EXPECT_EQ(lazy(), 2) << "the folder pool connects on first use";
  EXPECT_EQ(m->GetChunkCount("Lazy", "f").value(), 1) << "both pools see the same table";

  clock->Advance(61s);
  EXPECT_TRUE(testing::Eventually([&] { return lazy() == 1; })) << "folder connection closed after 60 s idle";
  EXPECT_EQ(m->DB()->Stats().open, 1) << "the main pool keeps its connection";
  clock->Advance(10min);
  EXPECT_TRUE(testing::Eventually([&] { return lazy() == 0; })) << "main connection retired 10 min after it opened";
  EXPECT_EQ(m->GetChunkCount("Lazy", "f").value(), 1) << "a new one opens when needed";
  EXPECT_TRUE(folder->Close()) << "closing the view only detaches it";
  EXPECT_EQ(m->FolderContent()->GetChunkCount("Lazy", "f").value(), 1);
  m->Close();
}

TEST_F(PGManagerTest, ThirteenStatementsShareTwelveConnections) {
  ASSERT_TRUE(server_->CreateChunkTable("Busy"));
  auto m = connected(server_->URL() + "&application_name=pvbusy");
  auto lock = server_->Session();
  ASSERT_TRUE(lock);
  ASSERT_TRUE((*lock)->Exec("BEGIN; LOCK TABLE \"transfer_Busy\" IN ACCESS EXCLUSIVE MODE"));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 13; i++) {
    threads.emplace_back([&] {
      if (m->GetChunkCount("Busy", "x")) ok++;
    });
  }
  auto waiting = [&] { return backends(" AND application_name = 'pvbusy' AND wait_event_type = 'Lock'"); };
  ASSERT_TRUE(testing::Eventually([&] { return waiting() == 12; })) << waiting();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(backends(" AND application_name = 'pvbusy'"), 12) << "the 13th waits for a connection";
  EXPECT_EQ(m->DB()->Stats().open, 12);
  ASSERT_TRUE((*lock)->Exec("COMMIT"));
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 13);
  EXPECT_LE(m->DB()->Stats().opened, 12u);
  m->Close();
}

TEST_F(PGManagerTest, EndedContextCancelsABlockedStatement) {
  ASSERT_TRUE(server_->CreateChunkTable("Blocked"));
  auto m = connected(server_->URL() + "&application_name=pvcancel");
  auto lock = server_->Session();
  ASSERT_TRUE(lock);
  ASSERT_TRUE((*lock)->Exec("BEGIN; LOCK TABLE \"transfer_Blocked\" IN ACCESS EXCLUSIVE MODE"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    result = m->DeleteChunkContext(ctx, "Blocked", "x", 1);
    returned = true;
  });
  auto waiting = [&] { return backends(" AND application_name = 'pvcancel' AND wait_event_type = 'Lock'"); };
  ASSERT_TRUE(testing::Eventually([&] { return waiting() == 1; }));
  cancel();
  // The lock is still held: only the cancellation can end the statement.
  ASSERT_TRUE(testing::Eventually([&] { return returned.load(); }));
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(errors::Is(result.error(), ErrCanceled));
  EXPECT_TRUE(testing::Eventually([&] { return waiting() == 0; })) << "the server stopped the statement";
  ASSERT_TRUE((*lock)->Exec("COMMIT"));
  EXPECT_TRUE(m->DeleteChunk("Blocked", "x", 1));
  m->Close();
}

TEST_F(PGManagerTest, FolderWatchdogDropsAStalledConnection) {
  ASSERT_TRUE(server_->CreateChunkTable("Stall"));
  auto proxy = testing::TcpProxy::Start(server_->port());
  ASSERT_NE(proxy, nullptr);
  auto m = connected(server_->URLForPort(proxy->port()), {.folderWatchdog = 300ms});
  auto folder = m->FolderContent();
  ASSERT_EQ(folder->GetChunkCount("Stall", "x").value(), 0);
  proxy->SetStalled(true);
  auto stalled = folder->GetChunkCount("Stall", "x");
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(errors::Is(stalled.error(), ErrPGConnClosed)) << stalled.error().Message();
  proxy->SetStalled(false);
  EXPECT_EQ(folder->GetChunkCount("Stall", "x").value(), 0) << "the next statement gets a new connection";
  EXPECT_EQ(folder->DB()->Stats().opened, 2u);
  m->Close();
}

}  // namespace
}  // namespace pelorvane::core
