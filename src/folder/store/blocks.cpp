/*
 * Cuts file content into blocks with SHA-256 digests and finds paths that differ only in case.
 * blockSizeForFile picks a block size; ComputeBlocks and computeBlocksTwoLanes read through a
 * callback and digest both the blocks and the whole, and BlocksHash reduces a block list to one
 * value. LowerPath makes the key with which FindCaseConflict searches the stored files.
 */
#include "folder/store/blocks.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "folder/store/sqlite_pool.h"

namespace pelorvane::folder {

std::string BlockToJSON(const Block& b) {
  // ordered_json keeps the order in which the keys are set; the plain json type would sort them
  // and put "sha256" before "size".
  nlohmann::ordered_json j;
  j["index"] = b.Index;
  j["offset"] = b.Offset;
  j["size"] = b.Size;
  j["sha256"] = b.SHA256;
  return j.dump();
}

int64_t blockSizeForFile(int64_t fileSize) {
  if (fileSize <= 0) return kMinBlockSize;
  // Aims at about 2000 blocks per file, rounding up to kMinBlockSize times a power of two: a
  // quotient of three times kMinBlockSize gives four times. Once kMaxBlockSize is reached, the
  // number of blocks grows instead.
  int64_t q = fileSize / 2000;
  if (q < kMinBlockSize) return kMinBlockSize;
  if (q > kMaxBlockSize) return kMaxBlockSize;
  int64_t size = kMinBlockSize;
  while (size < q) size <<= 1;
  return size;
}

Status CheckBlockSize(int64_t blockSize) {
  if (blockSize < 1) return Failf("folder.ComputeBlocks: blockSize must be > 0, got {}", blockSize);
  if (blockSize > kMaxBlockSize) {
    return Failf("folder.ComputeBlocks: blockSize must be at most {}, got {}", kMaxBlockSize, blockSize);
  }
  return Ok();
}

namespace {

void pushBlock(ComputedBlocks& out, int64_t& offset, const uint8_t* data, size_t n, Sha256Hasher& one) {
  one.Update(ByteView(data, n));
  Block b;
  b.Index = static_cast<int>(out.blocks.size());
  b.Offset = offset;
  b.Size = static_cast<int>(n);
  b.SHA256 = one.FinalHex();
  out.blocks.push_back(std::move(b));
  offset += static_cast<int64_t>(n);
}

}  // namespace

Result<ComputedBlocks> ComputeBlocks(const ByteReader& read, int64_t blockSize) {
  if (auto st = CheckBlockSize(blockSize); !st) return Fail(st.error());
  const size_t bs = static_cast<size_t>(blockSize);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bs]);
  Sha256Hasher whole;
  Sha256Hasher one;
  ComputedBlocks out;
  int64_t offset = 0;
  for (bool end = false; !end;) {
    size_t have = 0;
    // The reader may return fewer bytes than asked, yet every block except the last must be full;
    // zero bytes mean the end. Ten bytes with a block size of 4 give blocks of 4, 4 and 2 at
    // offsets 0, 4 and 8.
    while (have < bs) {
      auto n = read(buf.get() + have, bs - have);
      if (!n) return Fail(Error::Wrap(n.error(), "ComputeBlocks: read"));
      if (*n == 0) {
        end = true;
        break;
      }
      have += *n;
    }
    // Input that is empty or ends exactly on a block boundary adds no empty block.
    if (have == 0) break;
    whole.Update(ByteView(buf.get(), have));
    pushBlock(out, offset, buf.get(), have, one);
  }
  out.sha256 = whole.FinalHex();
  return out;
}

// ComputeBlocks of a large file on two lanes: this thread hashes the blocks
// of each slab while a helper feeds the same slab to the whole-file digest.
// The blocks and digest are those ComputeBlocks gives.
Result<ComputedBlocks> computeBlocksTwoLanes(const ByteReader& read, int64_t blockSize) {
  if (auto st = CheckBlockSize(blockSize); !st) return Fail(st.error());
  const size_t bs = static_cast<size_t>(blockSize);
  // A slab holds whole blocks, so none straddles two slabs: 32 blocks of 128 KiB, or a single
  // block when blocks are larger than 4 MiB.
  const size_t slab = bs * std::max<size_t>(1, (size_t(4) << 20) / bs);
  std::vector<uint8_t> bufs[2] = {std::vector<uint8_t>(slab), std::vector<uint8_t>(slab)};
  Sha256Hasher whole;
  ComputedBlocks out;
  int64_t offset = 0;
  std::thread lane;
  for (int cur = 0;; cur ^= 1) {
    size_t have = 0;
    bool end = false;
    while (have < slab) {
      auto n = read(bufs[cur].data() + have, slab - have);
      if (!n) {
        // The helper uses whole and a buffer of this frame, and destroying a thread that is still
        // joinable would terminate the program.
        if (lane.joinable()) lane.join();
        return Fail(Error::Wrap(n.error(), "ComputeBlocks: read"));
      }
      if (*n == 0) {
        end = true;
        break;
      }
      have += *n;
    }
    // The whole-file digest needs the slabs in order, so one lane must finish before the next
    // starts. The buffer it was reading is also the one filled in the next round.
    if (lane.joinable()) lane.join();
    if (have == 0) break;
    const uint8_t* data = bufs[cur].data();
    lane = std::thread([&whole, data, have] { whole.Update(ByteView(data, have)); });
    Sha256Hasher one;
    for (size_t at = 0; at < have; at += bs) pushBlock(out, offset, data + at, std::min(bs, have - at), one);
    if (end) break;
  }
  if (lane.joinable()) lane.join();
  out.sha256 = whole.FinalHex();
  return out;
}


Result<std::string> BlocksHash(const std::vector<Block>& blocks) {
  Sha256Hasher h;
  for (const Block& b : blocks) {
    auto raw = HexDecode(b.SHA256);
    if (!raw) return Fail(Error::Wrap(raw.error(), fmt::format("BlocksHash: bad block[{}].SHA256", b.Index)));
    // The raw 32-byte digests are hashed in list order, without index, offset or size. With a
    // fixed length, two different lists of digests cannot join into the same bytes.
    if (raw->size() != 32) return Failf("BlocksHash: block[{}].SHA256 wrong len {}", b.Index, raw->size());
    h.Update(*raw);
  }
  return h.FinalHex();
}

std::string LowerPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const auto* s = reinterpret_cast<const uint8_t*>(path.data());
  int32_t len = static_cast<int32_t>(path.size());
  for (int32_t i = 0; i < len;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0) {
      out.append(path.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    // u_tolower maps one code point to one, without a locale; malformed bytes were copied
    // unchanged above. The stored rel_path_lower has to follow the same rule, or the lookup in
    // FindCaseConflict misses.
    UChar32 lc = u_tolower(c);
    uint8_t enc[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool bad = false;
    U8_APPEND(enc, n, U8_MAX_LENGTH, lc, bad);
    (void)bad;
    out.append(reinterpret_cast<const char*>(enc), static_cast<size_t>(n));
  }
  return out;
}

Result<std::optional<CaseConflict>> FindCaseConflict(const Context& ctx, sqlite::Pool* db, const std::string& roomID,
                                                     const std::string& incomingPath) {
  if (!db) return Fail("FindCaseConflict: nil db");
  if (roomID.empty() || incomingPath.empty()) return Fail("FindCaseConflict: empty roomID or incomingPath");
  auto lease = db->Acquire(ctx);
  if (!lease) return Fail(Error::Wrap(lease.error(), "FindCaseConflict: query"));
  return FindCaseConflict(ctx, **lease, roomID, incomingPath);
}

// The recursive part steps to the next larger device id until MIN gives NULL, which ends it and
// joins no row. A stored "Docs/a.txt" conflicts with an incoming "docs/A.txt"; a row with the same
// spelling or one marked deleted does not.
Result<std::optional<CaseConflict>> FindCaseConflict(const Context& ctx, sqlite::Connection& c,
                                                     const std::string& roomID, const std::string& incomingPath) {
  if (roomID.empty() || incomingPath.empty()) return Fail("FindCaseConflict: empty roomID or incomingPath");
  auto wrap = [](const Error& e) { return Fail(Error::Wrap(e, "FindCaseConflict: query")); };
  // One seek of the lower-case index (room_id, device_id, rel_path_lower)
  // per device id of the room; the device ids are found by seeking too.
  auto q = c.Prepare(
      "WITH RECURSIVE d(id) AS ("
      " SELECT MIN(device_id) FROM local_files WHERE room_id = ?1"
      " UNION ALL"
      " SELECT (SELECT MIN(device_id) FROM local_files WHERE room_id = ?1 AND device_id > d.id) FROM d"
      " WHERE d.id IS NOT NULL) "
      "SELECT f.rel_path, f.device_id FROM d JOIN local_files f ON f.room_id = ?1 AND f.device_id = d.id "
      "AND f.rel_path_lower = ?2 WHERE f.is_deleted = 0 AND f.rel_path <> ?3 LIMIT 1");
  if (!q) return wrap(q.error());
  Status st = q->Bind(1, roomID);
  if (st) st = q->Bind(2, LowerPath(incomingPath));
  if (st) st = q->Bind(3, incomingPath);
  if (!st) return wrap(st.error());
  auto row = q->Step(ctx);
  if (!row) return wrap(row.error());
  // No row means no conflict and is a successful, empty result, distinct from a failed query.
  if (!*row) return std::optional<CaseConflict>();
  return std::optional<CaseConflict>(CaseConflict{roomID, q->Text(0), incomingPath, q->Text(1)});
}

}  // namespace pelorvane::folder
