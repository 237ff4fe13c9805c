// A chunk table of its own per test on the binary's PostgreSQL server, a
// connected manager and a folder, for the database relay tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "base/crypto.h"
#include "core/pgrelay/pg_download.h"
#include "core/pgrelay/pg_manager.h"
#include "core/pgrelay/pg_upload.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace pelorvane::core {

inline constexpr int64_t kMiB = 1'048'576;

// A value of /proc/self/status in bytes ("VmRSS:", "VmHWM:"), -1 when absent.
inline int64_t procStatusBytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size())) * 1024;
  }
  return -1;
}

// How far this process's peak resident memory rose above its resident
// memory while work ran, in bytes. The peak is reset first; where the system
// does not allow that, the rise above the earlier peak (a lower bound).
inline int64_t peakMemoryGrowth(const std::function<void()>& work) {
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5";
  reset.flush();
  const int64_t before = procStatusBytes(reset ? "VmRSS:" : "VmHWM:");
  work();
  return procStatusBytes("VmHWM:") - before;
}

class PGTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = testing::SharedPgServer(&why);
    ASSERT_NE(server_, nullptr) << why;
    for (char c : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
      if (std::isalnum(static_cast<unsigned char>(c))) key_ += c;
    ASSERT_TRUE(server_->CreateChunkTable(key_));
    mgr_ = std::make_shared<PGManager>(server_->URL());
    auto st = mgr_->Connect();
    ASSERT_TRUE(st) << st.error().Message();
  }
  void TearDown() override {
    if (mgr_) mgr_->Close();
    if (server_) (void)server_->DropChunkTable(key_);
  }

  // size pseudo-random bytes, the same for the same seed.
  static Bytes randomBytes(int64_t size, uint64_t seed = 1) {
    Bytes b(static_cast<size_t>(size));
    std::mt19937_64 gen(seed);
    size_t i = 0;
    for (; i + 8 <= b.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(b.data() + i, &v, 8);
    }
    for (; i < b.size(); i++) b[i] = static_cast<uint8_t>(gen());
    return b;
  }
  static void writeBytes(const std::filesystem::path& p, const Bytes& b) {
    testing::WriteText(p, std::string(b.begin(), b.end()));
  }
  static Bytes readBytes(const std::filesystem::path& p) {
    std::string s = testing::ReadText(p);
    return Bytes(s.begin(), s.end());
  }
  static std::string md5Of(const Bytes& b) { return Md5Hex(b); }

  UploadParams upload(const std::filesystem::path& path, int64_t size, std::string stream = "file.bin") {
    UploadParams p;
    p.PGMgr = mgr_;
    p.GroupKey = key_;
    p.FileName = std::move(stream);
    p.FilePath = path;
    p.FileSize = size;
    p.OnLog = [](const TransferLogLine&) {};
    return p;
  }
  DownloadParams download(const std::filesystem::path& dest, int64_t size, std::string md5 = "",
                          std::string stream = "file.bin") {
    DownloadParams p;
    p.PGMgr = mgr_;
    p.GroupKey = key_;
    p.FileName = std::move(stream);
    p.FileSize = size;
    p.DestPath = dest;
    p.ExpectedMD5 = std::move(md5);
    p.IdleTimeout = std::chrono::seconds(60);
    p.OnLog = [](const TransferLogLine&) {};
    return p;
  }
  // A row of n bytes made by the server itself: this process never holds it.
  void plantRow(std::string_view stream, int64_t index, int64_t n) {
    auto st = server_->Exec(fmt::format("INSERT INTO \"transfer_{}\" (file_name, chunk_idx, data) VALUES ('{}', {}, "
                                        "convert_to(repeat('x', {}), 'UTF8'))",
                                        key_, stream, index, n));
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::vector<std::pair<int64_t, int64_t>> rows(std::string_view stream = "file.bin") {
    auto r = server_->ChunkRows(key_, stream);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(std::vector<std::pair<int64_t, int64_t>>{});
  }
  // Chunk i of data at chunk size c.
  static Bytes chunkOf(const Bytes& data, int64_t i, int64_t c) {
    auto from = data.begin() + std::min<int64_t>(i * c, data.size());
    auto to = data.begin() + std::min<int64_t>((i + 1) * c, data.size());
    return Bytes(from, to);
  }

  testing::PgServer* server_ = nullptr;
  std::string key_;
  std::shared_ptr<PGManager> mgr_;
  testing::TempDir dir_;
};

}  // namespace pelorvane::core
