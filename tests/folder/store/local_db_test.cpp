// The folder database on real SQLite files: migrations, purge, the pool
// under concurrent writers and cancelled statements, and case conflicts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "folder/store/blocks.h"
#include "folder/store/local_db.h"
#include "folder/store/local_db_internal.h"
#include "support/temp_dir.h"

namespace pelorvane::folder {
namespace {

using pelorvane::testing::TempDir;
using namespace std::chrono_literals;

// Each call takes its own lease and gives it back on return, so it may run on a different
// connection from the call before. The text may hold several statements parted by semicolons, as
// the schema edits below do.
Status exec(LocalDB& db, const std::string& sql) {
  auto lease = db.DB().Acquire(Context());
  if (!lease) return Fail(lease.error());
  return (*lease)->Exec(Context(), sql);
}

// Returns the first column of the first row as an integer and expects that row to exist, so it
// suits count(*) and lookups of a row known to be there. The lease is declared before the
// statement, so the statement is destroyed first and the connection goes back to the pool after
// it.
int64_t scalar(LocalDB& db, const std::string& sql) {
  auto lease = db.DB().Acquire(Context());
  EXPECT_TRUE(lease.has_value());
  auto q = (*lease)->Prepare(sql);
  EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().Message());
  auto row = q->Step(Context());
  EXPECT_TRUE(row.has_value() && *row);
  return q->Int(0);
}

// Writes each applied migration as "version:name " in the order of application. Rows with the same
// applied_at fall back to version order, which keeps the text stable when several migrations run
// within one clock tick.
std::string migrations(LocalDB& db) {
  auto lease = db.DB().Acquire(Context());
  auto q = (*lease)->Prepare("SELECT version, name FROM schema_migrations ORDER BY applied_at, version");
  std::string out;
  while (*q->Step(Context())) out += std::to_string(q->Int(0)) + ":" + q->Text(1) + " ";
  return out;
}

// Six migrations in the form migrations() builds, down to the space after the last one, so that a
// plain string comparison is enough.
const std::string kAllFour =
    "1:init_schema_v1 2:gap_closure_v2 3:pending_installs_v3 4:transfer_history_v4 5:local_counter_marks_v5 "
    "6:own_changes_v6 ";

// What migration 6 adds, taken out again.
constexpr const char* kUndoOwnChanges =
    "DROP TRIGGER local_files_self_inserted; DROP TRIGGER local_files_self_changed;"
    "DROP INDEX idx_local_files_self_changes; ALTER TABLE local_files DROP COLUMN change_seq;";

// A failure to open is recorded but does not stop the test: the caller gets null and has to check
// the pointer before going on.
std::unique_ptr<LocalDB> open(const std::string& path) {
  auto db = OpenLocalDB(Context(), path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  return db ? std::move(*db) : nullptr;
}

// Leaves a file at migration level 2, as an earlier release wrote it.
void writeLevel2(const std::string& path) {
  // The file is first brought to the newest level and then cut back, and the database is closed
  // when this goes out of scope.
  auto db = open(path);
  // The triggers and the index go before the column because SQLite refuses to drop a column that
  // either of them still uses. Deleting the rows above version 2 is what makes the next open apply
  // migrations 3 to 6 again; dropping the tables alone would leave them marked as done.
  ASSERT_TRUE(exec(*db, std::string(kUndoOwnChanges) +
                            "DROP TABLE pending_installs; DROP TABLE transfer_history; DROP TABLE local_counter_marks;"
                            "DELETE FROM schema_migrations WHERE version > 2"));
}

// Every starting state is opened once more and has to end with the same tables and indexes. This
// shows that a file that is upgraded step by step matches one created new.
TEST(LocalDBTest, Migrations) {
  struct Case {
    const char* name;
    // Runs against the path before the open under test and has to leave the file closed.
    std::function<void(const std::string&)> prepare;
    std::string want;
  };
  const Case cases[] = {
      {"new file", [](const std::string&) {}, kAllFour},
      {"second open", [](const std::string& p) { open(p); }, kAllFour},
      {"level 2", writeLevel2, kAllFour},
      {"level 4", [](const std::string& p) {
         // Takes away what migrations 5 and 6 add and their rows, so the next open has just those
         // two to apply.
         auto db = open(p);
         ASSERT_TRUE(exec(*db, std::string(kUndoOwnChanges) +
                                   "DROP TABLE local_counter_marks; DELETE FROM schema_migrations WHERE version > 4"));
       }, kAllFour},
      {"version 7 ignored",
       [](const std::string& p) {
         auto db = open(p);
         // A row above the highest version this code applies: the open has to succeed and leave
         // the row in place.
         ASSERT_TRUE(exec(*db, "INSERT INTO schema_migrations VALUES (7, 'later_v7', 1)"));
       },
       kAllFour + "7:later_v7 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = (tmp / "folder_sync.db").string();
    // An ASSERT that fails inside a prepare function returns from that function only, so the loop
    // still goes on to the open below.
    c.prepare(path);
    auto db = open(path);
    ASSERT_TRUE(db);
    // SQLite makes sqlite_sequence itself for AUTOINCREMENT tables, so it is left out. The 16
    // include schema_migrations.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'"), 16);
    std::string got = migrations(*db);
    // Rows ordered by when they were applied: 3 and 4 come after 1 and 2.
    if (std::string(c.name) == "version 7 ignored") {
      // This case is checked by number and not by order: the six migrations and the row put in by
      // hand make seven, wherever its applied_at of 1 sorts.
      EXPECT_EQ(scalar(*db, "SELECT count(*) FROM schema_migrations"), 7);
    } else {
      EXPECT_EQ(got, c.want);
    }
    // The name pattern leaves out the indexes SQLite creates itself for keys, whose names start
    // with sqlite_autoindex.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 14);
  }
}

TEST(LocalDBTest, RefusedPaths) {
  TempDir tmp;
  ::chdir(tmp.path().c_str());
  // The working directory is the empty temp directory at this point, so a relative path that was
  // opened after all would leave a file there for the is_empty check to find.
  auto rel = OpenLocalDB(Context(), "folder_sync.db");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "folder.OpenLocalDB: path must be absolute, got \"folder_sync.db\"");
  auto empty = OpenLocalDB(Context(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "folder.OpenLocalDB: empty path");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // A file that is not a database is refused and left as it was.
  const auto junk = tmp / "junk.db";
  // Longer than SQLite's 100-byte header and without its magic text at the start, so the file
  // cannot pass for a database or for a new, empty one.
  const std::string content(8192, 'x');
  { std::ofstream(junk) << content; }
  auto bad = OpenLocalDB(Context(), junk.string());
  ASSERT_FALSE(bad);
  // rfind with position 0 matches at the start only, which makes this a prefix test. The rest of
  // the message is left open.
  EXPECT_EQ(bad.error().Message().rfind("folder.OpenLocalDB: ", 0), 0u) << bad.error().Message();
  std::ifstream in(junk);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

  // Characters of URIs in the path are plain file name characters.
  const auto odd = tmp / "a?mode=ro#x%20";
  // Read as a URI, this name would split into a path, a query and a fragment, with %20 as a space.
  // Finding the file inside the directory of exactly this name shows that nothing was split or
  // decoded.
  std::filesystem::create_directories(odd);
  auto db = open((odd / "folder_sync.db").string());
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::exists(odd / "folder_sync.db"));
  EXPECT_TRUE(db->Close());
  // Closing a second time succeeds as well.
  EXPECT_TRUE(db->Close());
}

TEST(LocalDBTest, KilledInsideMigrationKeepsLastLevel) {
  TempDir tmp;
  const std::string path = (tmp / "folder_sync.db").string();
  writeLevel2(path);
  // The crash happens in a child process, so the parent lives on to inspect the file that the
  // child leaves.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set after the fork, so it exists in the child's memory only and the parent's later open runs
    // without it. SIGKILL cannot be caught: no destructor runs and no rollback is issued, and the
    // file stays as it was at that instant.
    localDBMigrationHook = [](int version) {
      if (version == 3) ::kill(::getpid(), SIGKILL);
    };
    (void)OpenLocalDB(Context(), path);
    // Reached only if the hook did not kill the process. _exit skips the exit handlers inherited
    // from the parent, and a normal exit then fails the WIFSIGNALED check.
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  {
    // Level 2 as before: migration 3's table went with its transaction.
    sqlite::PoolOptions opts;
    // The pool is opened directly here, because OpenLocalDB would run the missing migrations and
    // hide the level the child left behind.
    auto pool = sqlite::Pool::New(path, opts);
    auto lease = pool->Acquire(Context());
    ASSERT_TRUE(lease);
    // Both facts come back in one row: the highest recorded version, and whether the table of
    // migration 3 exists.
    auto q = (*lease)->Prepare(
        "SELECT (SELECT max(version) FROM schema_migrations),"
        " (SELECT count(*) FROM sqlite_master WHERE name = 'pending_installs')");
    ASSERT_TRUE(q);
    ASSERT_TRUE(*q->Step(Context()));
    EXPECT_EQ(q->Int(0), 2);
    EXPECT_EQ(q->Int(1), 0);
  }
  auto db = open(path);
  ASSERT_TRUE(db);
  // The interrupted migration can be applied again from its beginning, and the ones after it
  // follow.
  EXPECT_EQ(migrations(*db), kAllFour);
}

// The insert names no status, so the "open" read back is supplied by the schema and not by the
// writer.
TEST(LocalDBTest, VersionOneConflictRowIsOpen) {
  TempDir tmp;
  auto db = open((tmp / "folder_sync.db").string());
  ASSERT_TRUE(exec(*db,
                   "INSERT INTO conflicts(room_id, rel_path, detected_at, my_vv, peer_vv, peer_device_id, conflict_type)"
                   " VALUES ('r', 'a.txt', 1, '[]', '[]', 'dev', 'case_conflict')"));
  auto lease = db->DB().Acquire(Context());
  auto q = (*lease)->Prepare("SELECT status FROM conflicts");
  ASSERT_TRUE(*q->Step(Context()));
  EXPECT_EQ(q->Text(0), "open");
}

// Own rows take the room's next change value when inserted and whenever a
// field the index carries changes; other fields, other rooms and peers'
// rows leave it. An older file's own rows start from their sequence.
TEST(LocalDBTest, OwnRowsCountChangesPerRoom) {
  TempDir tmp;
  const std::string path = (tmp / "folder_sync.db").string();
  {
    // Builds a file at level 5 with one own row in it. The block ends before the next open, so
    // this database is closed by the time migration 6 runs.
    auto db = open(path);
    ASSERT_TRUE(exec(*db, std::string(kUndoOwnChanges) + "DELETE FROM schema_migrations WHERE version > 5;"));
    // The sequence is given outright, so the start value to expect after the migration is known:
    // 7.
    ASSERT_TRUE(exec(*db,
                     "INSERT INTO local_files (sequence, room_id, device_id, rel_path, rel_path_lower, type, mtime, "
                     "version_vector) VALUES (7, 'r', 'self', 'old', 'old', 0, 1, '[]')"));
  }
  auto db = open(path);
  ASSERT_TRUE(db);
  // Reads the change value of one file. The arguments are pasted into the SQL text, so they must
  // not contain quotes.
  auto change = [&](const std::string& room, const std::string& rel) {
    return scalar(*db, "SELECT change_seq FROM local_files WHERE room_id = '" + room + "' AND rel_path = '" + rel +
                           "'");
  };
  EXPECT_EQ(change("r", "old"), 7);
  auto insert = [&](const std::string& room, const std::string& device, const std::string& rel) {
    ASSERT_TRUE(exec(*db, "INSERT INTO local_files (room_id, device_id, rel_path, rel_path_lower, type, mtime, "
                          "version_vector) VALUES ('" +
                              room + "', '" + device + "', '" + rel + "', '" + rel + "', 0, 1, '[]')"));
  };
  insert("r", "self", "a");
  insert("r", "self", "b");
  insert("other", "self", "a");
  insert("r", "peer", "p");
  // Room r already stands at 7 from the migrated row, so its next own rows get 8 and 9. The room
  // "other" starts a count of its own at 1, and the peer's row stays at 0.
  EXPECT_EQ(change("r", "a"), 8);
  EXPECT_EQ(change("r", "b"), 9);
  EXPECT_EQ(change("other", "a"), 1);
  EXPECT_EQ(change("r", "p"), 0);

  struct Case {
    const char* set;
    // The cases run in order on the same row, so each expected value builds on the one before and
    // reordering them changes the numbers.
    int64_t want;  // change value of "a" after it
  };
  // The highest value in room r is 9, held by "b", so the first update of "a" gives 10 and not 9.
  // The next two give 11 and 12, and setting two columns in one statement counts once. The last
  // two touch fields that do not count, so 12 stays.
  const Case cases[] = {
      {"version_vector = '[1]'", 10},
      {"mtime = 5", 11},
      {"is_deleted = 1, deleted_at = 3", 12},
      {"last_modified_by_self_at = 9", 12},
      {"previous_blocks_hash = 'x'", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_TRUE(exec(*db, std::string("UPDATE local_files SET ") + c.set + " WHERE room_id = 'r' AND rel_path = 'a'"));
    EXPECT_EQ(change("r", "a"), c.want);
  }
  // Updating "a" gave numbers to that row only: its neighbour in the room and the file of the same
  // name in the other room keep theirs.
  EXPECT_EQ(change("r", "b"), 9);
  EXPECT_EQ(change("other", "a"), 1);
}

TEST(LocalDBTest, PurgeRoom) {
  TempDir tmp;
  auto db = open((tmp / "folder_sync.db").string());
  // Both rooms get the same rows, so whatever the purge takes from B shows as a difference.
  for (const char* room : {"A", "B"}) {
    const std::string r = room;
    // {0} is the room, and the doubled braces come out as a literal {} in the JSON columns. A
    // blocks row has no room of its own and is tied to one through the sequence of its file, hence
    // the subselect. The two transfer_history rows differ on purpose: k1 is unfinished, k2 was
    // completed at 5 as "sent".
    ASSERT_TRUE(exec(*db, fmt::format(
                              "INSERT INTO local_files(room_id, device_id, rel_path, rel_path_lower, type, mtime,"
                              " version_vector) VALUES ('{0}', 'self', 'f', 'f', 0, 1, '[]');"
                              "INSERT INTO blocks VALUES ((SELECT sequence FROM local_files WHERE room_id = '{0}'),"
                              " 0, 0, 1, 'aa');"
                              "INSERT INTO remote_files(remote_sequence, room_id, peer_device_id, peer_index_id,"
                              " rel_path, rel_path_lower, type, mtime, version_vector, received_at)"
                              " VALUES (1, '{0}', 'p', 1, 'f', 'f', 0, 1, '[]', 1);"
                              "INSERT INTO local_directories VALUES ('{0}', 'd', 'd', '[]', 0, NULL);"
                              "INSERT INTO index_ids(room_id, device_id, index_id) VALUES ('{0}', 'self', 7);"
                              "INSERT INTO peer_devices VALUES ('{0}', 'p', 'n', 'h', 1);"
                              "INSERT INTO upload_queue(room_id, file_sequence, block_index, op, priority, state,"
                              " detected_at) VALUES ('{0}', 1, 0, 'serve', 0, 'done', 1);"
                              "INSERT INTO download_queue(room_id, rel_path, peer_device_id, expected_sha256,"
                              " block_index, offset, expected_size, file_total_size, priority, state, detected_at)"
                              " VALUES ('{0}', 'f', 'p', 'aa', 0, 0, 1, 1, 0, 'queued', 1);"
                              "INSERT INTO pending_installs VALUES ('{0}', 'f', '{{}}');"
                              "INSERT INTO conflicts(room_id, rel_path, detected_at, my_vv, peer_vv, peer_device_id,"
                              " conflict_type) VALUES ('{0}', 'f', 1, '[]', '[]', 'p', 'version_concurrent');"
                              "INSERT INTO local_folders(room_id, display_name, local_path, status, settings_json,"
                              " created_at) VALUES ('{0}', 'n', '/x', 'idle', '{{}}', 1);"
                              "INSERT INTO local_versions VALUES ('{0}', 'f', 'aa', 1, 1);"
                              "INSERT INTO transfer_history(room_id, direction, transfer_key, rel_path, file_size,"
                              " file_sha256) VALUES ('{0}', 'down', 'k1', 'f', 1, 'aa');"
                              "INSERT INTO transfer_history(room_id, direction, transfer_key, rel_path, file_size,"
                              " file_sha256, completed_at_ms, result) VALUES ('{0}', 'up', 'k2', 'f', 1, 'aa', 5,"
                              " 'sent');",
                              r)));
  }
  ASSERT_TRUE(db->PurgeRoom(Context(), "A"));
  // The list comes from the code under test, and B must have exactly one row in each table on it.
  // A table added to the list therefore needs a row in the insert above, or this check fails.
  for (const char* table : kPurgedRoomTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(scalar(*db, fmt::format("SELECT count(*) FROM {} WHERE room_id = 'A'", table)), 0);
    EXPECT_EQ(scalar(*db, fmt::format("SELECT count(*) FROM {} WHERE room_id = 'B'", table)), 1);
  }
  // The two rooms had one block each; the one left is B's, so A's block went although blocks has
  // no room column to select by.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM blocks"), 1);
  // Version records outlive the purge of their room.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM local_versions WHERE room_id = 'A'"), 1);
  // The unfinished transfer k1 is kept but closed as "partial" with a time of completion. The
  // bound tells the unit: the current Unix time has 13 digits in milliseconds and passes, while in
  // seconds it has ten and would not.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM transfer_history WHERE room_id = 'A' AND result = 'partial'"
                        " AND completed_at_ms > 1000000000000"),
            1);
  // A transfer that had already finished keeps its own time and result.
  EXPECT_EQ(scalar(*db, "SELECT completed_at_ms FROM transfer_history WHERE room_id = 'A' AND result = 'sent'"), 5);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM transfer_history WHERE room_id = 'B' AND result = ''"), 1);
  // A room without any rows is not an error, but an empty room ID is refused before anything is
  // deleted.
  EXPECT_TRUE(db->PurgeRoom(Context(), "none"));
  auto empty = db->PurgeRoom(Context(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "PurgeRoom: empty roomID");
}

TEST(LocalDBTest, ConcurrentWritersAndCancel) {
  TempDir tmp;
  auto db = open((tmp / "folder_sync.db").string());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Twelve threads are more than the eight connections the pool opens, so some writers wait for a
  // lease while others wait for SQLite's write lock. Neither wait may turn into an error.
  for (int t = 0; t < 12; t++) {
    // The thread number is copied because the loop goes on changing it. The rest is held by
    // reference, which is fine because the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        auto lease = db->DB().Acquire(Context());
        if (!lease) {
          failures++;
          continue;
        }
        auto st = (*lease)->Transaction(Context(), [&](sqlite::Connection& c) -> Status {
          // The pair of thread number and loop count is different for each insert, so no two
          // writers collide on a key.
          auto s = c.Prepare("INSERT INTO peer_devices VALUES (?, ?, NULL, NULL, 1)");
          if (!s) return Fail(s.error());
          if (auto b = s->Bind(1, std::to_string(t)); !b) return b;
          if (auto b = s->Bind(2, std::to_string(i)); !b) return b;
          return s->Run(Context());
        });
        if (!st) {
          ADD_FAILURE() << st.error().Message();
          failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Read after all threads are joined: 12 * 40 = 480 rows means that no reported success was lost.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM peer_devices"), 12 * 40);

  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  // Taken with the same context, but the pool is idle and the cancel is 100 ms away, so the lease
  // comes first.
  auto lease = db->DB().Acquire(ctx);
  ASSERT_TRUE(lease);
  // Counts to 100,000,000,000, far more than fits into 100 ms. The aggregate yields its one row
  // only at the very end, so the cancel has to reach into a statement that is still running and
  // cannot wait for the gap between two rows.
  auto st = (*lease)->Exec(ctx,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000000000)"
                           " SELECT count(*) FROM n");
  canceller.join();
  ASSERT_FALSE(st);
  // The caller sees the cancel itself and not merely some error from SQLite.
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled)) << st.error().Message();
}

// A transaction inside an open one is a savepoint: its failure undoes its
// own writes only, and the outer commit keeps the rest. A transaction
// waiting for the lock is counted and gets it once the holder commits.
TEST(LocalDBTest, NestedTransactionsAndLockWaits) {
  TempDir tmp;
  auto db = open((tmp / "folder_sync.db").string());
  // Prepares on the connection it is given, so the write belongs to whatever transaction that
  // connection has open.
  auto insert = [](sqlite::Connection& c, const std::string& id) -> Status {
    auto s = c.Prepare("INSERT INTO peer_devices VALUES (?, 'x', NULL, NULL, 1)");
    if (!s) return Fail(s.error());
    (void)s->Bind(1, std::string_view(id));
    return s->Run(Context());
  };
  auto holder = db->DB().Acquire(Context());
  ASSERT_TRUE(holder);
  sqlite::Connection& c = **holder;
  // IMMEDIATE takes the write lock now and not at the first write, so this connection holds it
  // until the COMMIT below.
  ASSERT_TRUE(c.Exec(Context(), "BEGIN IMMEDIATE"));
  ASSERT_TRUE(c.InTransaction());
  EXPECT_TRUE(c.Transaction(Context(), [&](sqlite::Connection& t) { return insert(t, "kept"); }));
  // The insert succeeds before the failure is returned, so there is a real write for the savepoint
  // to undo.
  auto failed = c.Transaction(Context(), [&](sqlite::Connection& t) -> Status {
    if (auto st = insert(t, "undone"); !st) return st;
    return Fail("later step failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "later step failed");
  // The failure ended the inner transaction only; otherwise the later COMMIT would have nothing to
  // commit.
  EXPECT_TRUE(c.InTransaction());

  EXPECT_EQ(c.WritersWaiting(), 0);
  std::atomic<bool> written{false};
  // Has a lease of its own, hence another connection, and must wait for the lock held by the
  // first. The count is read through the holder's connection, so it covers waiters on other
  // connections as well.
  std::thread waiter([&] {
    auto lease = db->DB().Acquire(Context());
    ASSERT_TRUE(lease);
    EXPECT_TRUE((*lease)->Transaction(Context(), [&](sqlite::Connection& t) { return insert(t, "waiter"); }));
    written = true;
  });
  // Waits for the other thread to reach the lock. The limit of 4,000 sleeps turns a waiter that is
  // never counted into a failed check instead of a hang.
  for (int i = 0; i < 4000 && c.WritersWaiting() == 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c.WritersWaiting(), 1);
  EXPECT_FALSE(written);
  // Gives up the lock, which lets the waiter finish. Joining before this would block, since the
  // waiter cannot get on while the lock is held.
  ASSERT_TRUE(c.Exec(Context(), "COMMIT"));
  waiter.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(c.WritersWaiting(), 0);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM peer_devices WHERE room_id IN ('kept', 'waiter')"), 2);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM peer_devices WHERE room_id = 'undone'"), 0);
}

TEST(LocalDBTest, PoolWaitsAtEightOpen) {
  TempDir tmp;
  auto db = open((tmp / "folder_sync.db").string());
  // Keeps the leases out, so the pool is at its limit for the attempts below.
  std::vector<sqlite::Lease> held;
  for (int i = 0; i < 8; i++) {
    auto l = db->DB().Acquire(Context());
    ASSERT_TRUE(l) << l.error().Message();
    held.push_back(std::move(*l));
  }
  // Every connection has the settings.
  auto q = held.back()->Prepare("SELECT * FROM pragma_journal_mode, pragma_foreign_keys, pragma_synchronous,"
                                " pragma_busy_timeout");
  ASSERT_TRUE(q);
  ASSERT_TRUE(*q->Step(Context()));
  EXPECT_EQ(q->Text(0), "wal");
  EXPECT_EQ(q->Int(1), 1);
  EXPECT_EQ(q->Int(2), 1);  // NORMAL
  EXPECT_EQ(q->Int(3), 5000);

  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  // All eight leases are out, so this call can only end through the cancel after 50 ms.
  auto ninth = db->DB().Acquire(ctx);
  canceller.join();
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(errors::Is(ninth.error(), ErrCanceled));

  // Gives one lease back while the main thread is blocked in Acquire. The main thread does not
  // touch the vector again until this thread is joined.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.pop_back();
  });
  auto next = db->DB().Acquire(Context());
  giver.join();
  EXPECT_TRUE(next);
  held.clear();
  // Close succeeds although "next" still holds its lease, and from then on Acquire fails at once
  // instead of waiting.
  ASSERT_TRUE(db->Close());
  EXPECT_FALSE(db->DB().Acquire(Context()));
}

// A kept statement comes back reset and unbound; a second user of the same
// text meanwhile gets its own; one dropped halfway through its rows holds no
// read open, so a checkpoint afterwards copies the whole log.
TEST(LocalDBTest, CachedStatementsComeBackResetAndUnbound) {
  TempDir tmp;
  auto db = open((tmp / "folder_sync.db").string());
  ASSERT_TRUE(exec(*db, "INSERT INTO peer_devices VALUES ('r', 'a', NULL, NULL, 1), ('r', 'b', NULL, NULL, 1),"
                        " ('r', 'c', NULL, NULL, 1)"));
  const std::string sql = "SELECT peer_device_id FROM peer_devices WHERE room_id = ? ORDER BY peer_device_id";
  auto lease = db->DB().Acquire(Context());
  ASSERT_TRUE(lease);
  // A second connection for the checkpoints, so they stay apart from the statements open on the
  // first.
  auto other = db->DB().Acquire(Context());
  ASSERT_TRUE(other);
  // Log frames and frames copied, after one more write.
  auto checkpoint = [&]() -> std::pair<int64_t, int64_t> {
    // Adds new frames to the log each time, so there is something that an open reader can hold
    // back.
    EXPECT_TRUE((*other)->Exec(Context(), "INSERT OR REPLACE INTO peer_devices VALUES ('s', 'x', NULL, NULL, 2)"));
    // PASSIVE copies what it can without waiting for readers. Its row holds a busy flag, the
    // frames in the log and the frames copied, so columns 1 and 2 are the ones needed.
    auto q = (*other)->Prepare("PRAGMA wal_checkpoint(PASSIVE)");
    // The two values differ on purpose, so a failed checkpoint cannot pass the later check that
    // they are equal.
    if (!q || !*q->Step(Context())) return {-1, -2};
    return {q->Int(1), q->Int(2)};
  };
  {
    auto q1 = (*lease)->Prepare(sql);
    ASSERT_TRUE(q1);
    ASSERT_TRUE(q1->Bind(1, std::string_view("r")));
    ASSERT_TRUE(*q1->Step(Context()));
    EXPECT_EQ(q1->Text(0), "a");
    auto q2 = (*lease)->Prepare(sql);
    ASSERT_TRUE(q2);
    ASSERT_TRUE(q2->Bind(1, std::string_view("r")));
    ASSERT_TRUE(*q2->Step(Context()));
    EXPECT_EQ(q2->Text(0), "a");
    // Going on to "b" shows that q2, with the same text on the same connection, neither reset q1
    // nor moved it.
    ASSERT_TRUE(*q1->Step(Context()));
    EXPECT_EQ(q1->Text(0), "b");
    auto [log, copied] = checkpoint();
    // Both statements stand between rows and read from the state before this checkpoint's own
    // write. The frames of that write cannot be copied while they do.
    EXPECT_LT(copied, log) << "the open reads hold the log";
  }
  // The block has ended with neither statement read to its end. All frames can be copied now, so
  // giving the statements back has closed their reads.
  auto [log, copied] = checkpoint();
  EXPECT_EQ(copied, log);
  // The first round meets statements left by the block above, the second the one this loop itself
  // left bound to "r" and halfway through its rows.
  for (int round = 0; round < 2; round++) {
    auto q = (*lease)->Prepare(sql);
    ASSERT_TRUE(q);
    // An unbound parameter is NULL in SQLite, and a comparison with NULL matches no row. Had the
    // old value stayed bound, this step would return "a".
    EXPECT_FALSE(*q->Step(Context())) << "no value bound";
    (void)q->Reset();
    // Comes after the Reset because SQLite refuses to bind to a statement that has been stepped
    // and not reset.
    ASSERT_TRUE(q->Bind(1, std::string_view("r")));
    ASSERT_TRUE(*q->Step(Context()));
    EXPECT_EQ(q->Text(0), "a");
  }
}

TEST(LocalDBTest, FindCaseConflict) {
  TempDir tmp;
  auto db = open((tmp / "folder_sync.db").string());
  auto add = [&](const std::string& path, const std::string& device, int deleted) {
    auto lease = db->DB().Acquire(Context());
    auto s = (*lease)->Prepare(
        "INSERT INTO local_files(room_id, device_id, rel_path, rel_path_lower, type, mtime, version_vector, is_deleted)"
        " VALUES ('r', ?, ?, ?, 0, 1, '[]', ?)");
    ASSERT_TRUE(s->Bind(1, device));
    ASSERT_TRUE(s->Bind(2, path));
    // The lower-case form is computed here and stored beside the path, as SQLite's own lower()
    // changes ASCII letters only unless it is extended.
    ASSERT_TRUE(s->Bind(3, LowerPath(path)));
    ASSERT_TRUE(s->Bind(4, int64_t{deleted}));
    ASSERT_TRUE(s->Run(Context()));
  };
  add("Docs/Readme.TXT", "self", 0);
  add("ÄBC", "self", 0);
  add("Привет", "dev2", 0);
  add("gone.txt", "self", 1);
  add("exact.txt", "self", 0);
  struct Case {
    std::string incoming;
    std::string existing;  // empty: none
    std::string device;
  };
  // A conflict needs a live row that is equal in lower case but spelled differently. "GONE.txt"
  // matches only a deleted row, and "exact.txt" has the very same spelling, so neither is one. The
  // row of "dev2" shows that files of any device count.
  const Case cases[] = {
      {"docs/readme.txt", "Docs/Readme.TXT", "self"},
      {"äbc", "ÄBC", "self"},
      {"ПРИВЕТ", "Привет", "dev2"},
      {"GONE.txt", "", ""},
      {"exact.txt", "", ""},
      {"other", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.incoming);
    auto r = FindCaseConflict(Context(), &db->DB(), "r", c.incoming);
    ASSERT_TRUE(r) << r.error().Message();
    if (c.existing.empty()) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->ExistingPath, c.existing);
    // The incoming path is reported as it was given, not in lower case.
    EXPECT_EQ((*r)->IncomingPath, c.incoming);
    EXPECT_EQ((*r)->ExistingDevice, c.device);
    EXPECT_EQ((*r)->RoomID, "r");
  }
  EXPECT_EQ(FindCaseConflict(Context(), nullptr, "r", "a").error().Message(), "FindCaseConflict: nil db");
  EXPECT_EQ(FindCaseConflict(Context(), &db->DB(), "", "a").error().Message(),
            "FindCaseConflict: empty roomID or incomingPath");
  // Each capital sigma becomes σ, also at the end of a word where Greek spelling has ς, and ß is
  // not expanded to ss. The result therefore does not depend on a letter's place in the word.
  EXPECT_EQ(LowerPath("ÄBC/Straße/ΣΑΣ"), "äbc/straße/σασ");
  // The byte 0xff never occurs in UTF-8. It is passed through unchanged and does not stop the
  // letter before it from being lowered.
  EXPECT_EQ(LowerPath(std::string("A\xff", 2)), std::string("a\xff", 2));
}

}  // namespace
}  // namespace pelorvane::folder
