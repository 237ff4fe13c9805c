// A generated folder tree for the folder benches: a fixed seed, nested
// folders, mostly small files and a few large ones.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"

namespace pelorvane::bench {

struct TreeFile {
  std::string rel;
  uint64_t size;
};

// How a tree is drawn: up to `bigCount` large files of bigMin to
// bigMin + bigSpan bytes spread evenly over the tree, the rest log-uniform
// up to 400 KiB, scaled so that the sizes add up to totalBytes.
struct TreeShape {
  int files = 20000;
  uint64_t totalBytes = 2048ull << 20;
  int bigCount = 10;
  uint64_t bigMin = 64ull << 20, bigSpan = 64ull << 20;
};

inline std::vector<TreeFile> planTree(const TreeShape& shape) {
  std::mt19937_64 rng(111);
  std::vector<TreeFile> out;
  const int files = shape.files;
  const int big = std::min(shape.bigCount, files / 100);
  const int every = big > 0 ? files / big : files + 1;
  uint64_t bigBytes = 0;
  std::vector<bool> isBig(size_t(std::max(files, 0)), false);
  for (int i = 0; i < files; i++) {
    const std::string rel = "t" + std::to_string(i / 2500) + "/u" + std::to_string(i / 250 % 10) + "/v" +
                            std::to_string(i / 25 % 10) + "/f" + std::to_string(i) + ".bin";
    uint64_t size = 0;
    if (i % every == 7) {
      size = shape.bigMin + (shape.bigSpan ? rng() % shape.bigSpan : 0);
      bigBytes += size;
      isBig[size_t(i)] = true;
    } else {
      size = uint64_t(std::exp(std::uniform_real_distribution<double>(0, std::log(400.0 * 1024))(rng)));
    }
    out.push_back({rel, size});
  }
  uint64_t small = 0;
  for (size_t i = 0; i < out.size(); i++)
    if (!isBig[i]) small += out[i].size;
  const double scale =
      shape.totalBytes > bigBytes && small > 0 ? double(shape.totalBytes - bigBytes) / double(small) : 1.0;
  for (size_t i = 0; i < out.size(); i++)
    if (!isBig[i]) out[i].size = uint64_t(double(out[i].size) * scale);
  return out;
}

inline void fillXorshift(std::vector<uint8_t>& buf, uint64_t& state) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(buf.data() + i, &state, 8);
  }
}

// Writes `size` bytes drawn from `seed` (the same seed gives the same bytes).
inline bool writeTreeFile(const std::filesystem::path& p, uint64_t size, uint64_t seed) {
  std::filesystem::create_directories(p.parent_path());
  FILE* f = fopen(p.c_str(), "wb");
  if (!f) return false;
  std::vector<uint8_t> buf(1 << 20);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t left = size; left > 0;) {
    fillXorshift(buf, state);
    const size_t n = size_t(std::min<uint64_t>(left, buf.size()));
    if (fwrite(buf.data(), 1, n, f) != n) {
      fclose(f);
      return false;
    }
    left -= n;
  }
  return fclose(f) == 0;
}

// A bench's work folder: the one given (kept), else a new one in the
// temporary folder, removed at the end.
class BenchDir {
 public:
  BenchDir(const std::string& given, const std::string& name)
      : own_(given.empty()),
        path_(own_ ? std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()))
                   : std::filesystem::path(given)) {
    std::filesystem::create_directories(path_);
  }
  ~BenchDir() {
    std::error_code ec;
    if (own_) std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  bool own_;
  std::filesystem::path path_;
};

// Writes the planned tree under root unless root/../tree.stamp names the
// same tree (kept from an earlier run); false (and a message) when a file
// cannot be written. *wrote tells which.
inline bool ensureTree(const std::filesystem::path& root, const std::vector<TreeFile>& plan, bool* wrote) {
  uint64_t bytes = 0;
  for (const auto& f : plan) bytes += f.size;
  const std::filesystem::path stamp = root.parent_path() / (root.filename().string() + ".stamp");
  const std::string want = std::to_string(plan.size()) + " " + std::to_string(bytes);
  std::string have;
  if (std::ifstream s(stamp); s) std::getline(s, have);
  *wrote = have != want;
  if (!*wrote) return true;
  std::filesystem::remove_all(root);
  for (size_t i = 0; i < plan.size(); i++)
    if (!writeTreeFile(root / plan[i].rel, plan[i].size, i)) {
      fprintf(stderr, "cannot write %s\n", (root / plan[i].rel).c_str());
      return false;
    }
  std::ofstream(stamp) << want << "\n";
  return true;
}

// A number field of a /proc status file ("VmHWM:", "VmRSS:") in KiB, or -1.
inline long statusFieldKiB(const std::string& statusFile, const char* field) {
  std::ifstream in(statusFile);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// SHA-256 of a file, "" when it cannot be read.
inline std::string fileDigest(const std::filesystem::path& p) {
  FILE* f = fopen(p.c_str(), "rb");
  if (!f) return "";
  Sha256Hasher h;
  std::vector<uint8_t> buf(1 << 20);
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), f)) > 0;) h.Update(ByteView(buf.data(), n));
  fclose(f);
  return h.FinalHex();
}

// SHA-256 of every planned file under root ("" where missing), on `workers` threads.
inline std::vector<std::string> treeDigests(const std::filesystem::path& root, const std::vector<TreeFile>& files,
                                            unsigned workers) {
  std::vector<std::string> out(files.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> ts;
  for (unsigned w = 0; w < workers; w++)
    ts.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) out[i] = fileDigest(root / files[i].rel);
    });
  for (auto& t : ts) t.join();
  return out;
}

}  // namespace pelorvane::bench
