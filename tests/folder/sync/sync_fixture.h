// A real folder database in a temporary folder, with small helpers to run
// SQL and read one value.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "folder/store/local_db.h"
#include "folder/sync/sync_internal.h"
#include "support/temp_dir.h"

namespace pelorvane::folder::testing {

// Opens a real database in a temporary folder before a test and gives it SQL-level ways to plant
// rows and read results back. SetUp has to succeed first, because the helpers that go through db_
// dereference it. They take a connection lease for the length of one call, and derived fixtures
// pass db_ and clock_ on to the code they test.
class SyncDB : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenLocalDB(Context(), (tmp_ / "folder_sync.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
  }

  void exec(const std::string& sql) {
    auto lease = db_->DB().Acquire(Context());
    ASSERT_TRUE(lease);
    auto st = (*lease)->Exec(Context(), sql);
    ASSERT_TRUE(st) << st.error().Message() << "\n" << sql;
  }
  // One integer from db, -1 when there is none.
  static int64_t scalarIn(LocalDB& db, const std::string& sql) {
    int64_t v = -1;
    (void)sync_internal::withConn(Context(), db, [&](sqlite::Connection& c) -> Status {
      auto q = c.Prepare(sql);
      // A failed prepare, a failed step and an empty result leave v at -1 without failing the
      // test, so a stored -1 looks the same as no row.
      if (q && q->Step(Context()).value_or(false)) v = q->Int(0);
      return Ok();
    });
    return v;
  }
  int64_t scalar(const std::string& sql) {
    auto lease = db_->DB().Acquire(Context());
    auto q = (*lease)->Prepare(sql);
    EXPECT_TRUE(q) << (q ? "" : q.error().Message());
    if (!q) return -1;
    auto r = q->Step(Context());
    // Unlike scalarIn, a missing row fails the test here; returning -1 afterwards lets the rest of
    // the test go on.
    EXPECT_TRUE(r && *r) << sql;
    return r && *r ? q->Int(0) : -1;
  }
  std::string text(const std::string& sql) {
    auto lease = db_->DB().Acquire(Context());
    auto q = (*lease)->Prepare(sql);
    EXPECT_TRUE(q) << (q ? "" : q.error().Message());
    if (!q) return "";
    auto r = q->Step(Context());
    // An empty string can be a real value, such as the result of an open transfer, so a missing
    // row and a SQL NULL get marks of their own.
    if (!r || !*r) return "<none>";
    return q->IsNull(0) ? "<null>" : q->Text(0);
  }
  // One own row of a room: path, digest (empty: null), size and vector.
  void ownRow(const std::string& room, const std::string& rel, const std::string& sha, int64_t size,
              const std::string& vv, bool deleted = false) {
    exec(fmt::format("INSERT INTO local_files (room_id, device_id, rel_path, rel_path_lower, type, sha256, size, mtime, "
                     "version_vector, is_deleted) VALUES ('{}', 'self', '{}', '{}', 0, {}, {}, 7, '{}', {})",
                     room, rel, rel, sha.empty() ? "NULL" : "'" + sha + "'", size, vv, deleted ? 1 : 0));
  }

  pelorvane::testing::TempDir tmp_;
  // Declared after tmp_, so this handle is released before the folder object is destroyed.
  std::shared_ptr<LocalDB> db_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

inline std::string hex64(char c) { return std::string(64, c); }

}  // namespace pelorvane::folder::testing
