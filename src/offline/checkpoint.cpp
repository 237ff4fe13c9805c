/*
 * Builds and checks the bytes of a checkpoint file: a header tied to one id and digest, then
 * records that each hold a chunk's SHA-256 followed by its data, and possibly a receipt at the
 * end. A scan reads the records only when the header is whole and matches, then looks for the
 * receipt. The functions share no state, and the caller owns the descriptor.
 */
#include "offline/checkpoint.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/files.h"

namespace pelorvane::offline {

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kWindowsEpochTicks = 116444736000000000ULL;

}  // namespace

CheckpointKey checkpointKey(std::string_view id, std::string_view digest) {
  Sha256Hasher h;
  h.Update(ByteView(id));
  // The zero byte keeps the two inputs apart: without it, id "ab" with digest "c" would hash the
  // same as "a" with "bc".
  const uint8_t zero = 0;
  h.Update(ByteView(&zero, 1));
  h.Update(ByteView(digest));
  const Sha256Digest k = h.Final();
  CheckpointKey out;
  out.name = HexEncode(ByteView(k.data(), k.size())) + ".part";
  std::memcpy(out.header.data(), kCheckpointMagic.data(), kCheckpointMagic.size());
  out.header[kCheckpointMagic.size()] = 0;
  std::memcpy(out.header.data() + kCheckpointMagic.size() + 1, k.data(), k.size());
  return out;
}

// The stride uses the full chunk size, so only the last record may be short: with 1000-byte
// chunks, record 2 starts at the header size plus 2 * (1000 + digest size).
int64_t recordOffset(int64_t index, int64_t chunkBytes) {
  return static_cast<int64_t>(kCheckpointHeaderBytes) + index * (chunkBytes + static_cast<int64_t>(kRecordDigestBytes));
}

HeaderState classifyHeader(ByteView head, int64_t size, const CheckpointHeader& header) {
  if (size < 0) return HeaderState::Damaged;
  const size_t want = size < static_cast<int64_t>(kCheckpointHeaderBytes) ? static_cast<size_t>(size)
                                                                            : kCheckpointHeaderBytes;
  if (head.size() != want) return HeaderState::Damaged;
  if (std::memcmp(head.data(), header.data(), want) != 0) return HeaderState::Damaged;
  // A file that ends inside the header is Write when its bytes match so far, as an empty one does;
  // one differing byte has already made it Damaged.
  return want < kCheckpointHeaderBytes ? HeaderState::Write : HeaderState::Good;
}

// The returned view points into record, so it lasts only while that buffer keeps its contents.
std::optional<ByteView> storedChunk(ByteView record, size_t length) {
  if (record.size() != kRecordDigestBytes + length) return std::nullopt;
  ByteView data(record.data() + kRecordDigestBytes, length);
  const Sha256Digest d = Sha256(data);
  if (std::memcmp(d.data(), record.data(), kRecordDigestBytes) != 0) return std::nullopt;
  return data;
}

std::string privateFileIdentity(uint64_t device, uint64_t inode, std::optional<int64_t> birthUnixNs) {
  if (!birthUnixNs || *birthUnixNs < 0) return "";
  // Nanoseconds become 100 ns ticks with the remainder dropped: one second after 1970 adds
  // 10,000,000 to the epoch constant.
  const uint64_t ticks = static_cast<uint64_t>(*birthUnixNs) / 100 + kWindowsEpochTicks;
  const uint32_t volume = static_cast<uint32_t>(device) ^ static_cast<uint32_t>(device >> 32);
  const uint32_t high = static_cast<uint32_t>(ticks >> 32), low = static_cast<uint32_t>(ticks);
  if (high == 0 && low == 0) return "";
  return fmt::format("{:x}/{:x}-{:x}/{:x}-{:x}", volume, static_cast<uint32_t>(inode >> 32),
                     static_cast<uint32_t>(inode), high, low);
}

RetirementReceipt retirementReceipt(std::string_view identity, int64_t size, int64_t mtimeNs) {
  RetirementReceipt r{};
  std::memcpy(r.data(), kReceiptMagic.data(), kReceiptMagic.size());
  r[kReceiptMagic.size()] = 0;
  const std::string text = fmt::format("{}/{}/{}", identity, size, mtimeNs);
  const Sha256Digest d = Sha256(ByteView(text));
  std::memcpy(r.data() + kReceiptMagic.size() + 1, d.data(), d.size());
  return r;
}

// End of file is not an error: the count comes back short, and the caller must compare it with
// what it asked for.
Result<size_t> readFullAt(int fd, uint8_t* buf, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(PathError("read", "checkpoint", errno));
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

Status writeFullAt(int fd, const uint8_t* buf, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    // A zero-byte write fails as EIO, since retrying it could loop forever; bytes written before a
    // failure stay in the file.
    if (r <= 0) return Fail(PathError("write", "checkpoint", r < 0 ? errno : EIO));
    done += static_cast<size_t>(r);
  }
  return Ok();
}

Result<CheckpointScan> scanCheckpoint(int fd, const CheckpointHeader& header, int64_t fileSize, int64_t chunkBytes) {
  CheckpointScan scan;
  uint8_t head[kCheckpointHeaderBytes];
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", "checkpoint", errno));
  const int64_t onDisk = st.st_size;
  auto n = readFullAt(fd, head, onDisk < 53 ? static_cast<size_t>(onDisk) : kCheckpointHeaderBytes, 0);
  if (!n) return Fail(n.error());
  scan.header = classifyHeader(ByteView(head, *n), onDisk, header);
  if (scan.header != HeaderState::Good) return scan;
  // One record in memory at a time.
  Bytes record(static_cast<size_t>(chunkBytes) + kRecordDigestBytes);
  for (int64_t offset = 0, i = 0; offset < fileSize; i++) {
    const int64_t length = std::min(chunkBytes, fileSize - offset);
    const size_t want = kRecordDigestBytes + static_cast<size_t>(length);
    auto got = readFullAt(fd, record.data(), want, recordOffset(i, chunkBytes));
    if (!got) return Fail(got.error());
    // A record with a wrong digest doesn't end the scan, so usable counts good records anywhere,
    // not a leading run. A 10-byte file in 4-byte chunks is checked as 4, 4 and 2.
    if (storedChunk(ByteView(record.data(), *got), static_cast<size_t>(length))) scan.usable++;
    if (*got < want) break;
    offset += length;
  }
  if (onDisk >= static_cast<int64_t>(kReceiptBytes)) {
    RetirementReceipt tail{};
    auto got = readFullAt(fd, tail.data(), tail.size(), onDisk - static_cast<int64_t>(kReceiptBytes));
    if (!got) return Fail(got.error());
    // Only the magic and its zero byte are compared, so this tells that a receipt is present, not
    // which file it was made for.
    scan.endsWithReceipt = *got == kReceiptBytes &&
                           std::memcmp(tail.data(), kReceiptMagic.data(), kReceiptMagic.size()) == 0 &&
                           tail[kReceiptMagic.size()] == 0;
  }
  return scan;
}

}  // namespace pelorvane::offline
