/*
 * Cuts a file from its resume offset to its end into parts, and builds the texts that tie a stage
 * and its parts to their encryption. The functions keep no state: equal channel, size and offset
 * give both sides the same parts without a list being exchanged. OnlinePartSize supplies the
 * lengths for walking the parts and for checking one, while IsOnlinePart repeats its choice of
 * step, so the two must change together.
 */
#include "online/part_plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"

namespace pelorvane::online {

const Error ErrInvalidTransferAuthorization = Error::New("invalid transfer authorization");
const Error ErrInvalidVerificationMaterial = Error::New("invalid transfer verification material");
const Error ErrTransferEncryptionUnavailable = Error::New("transfer encryption unavailable");
const Error ErrDownloadLengthMismatch = Error::New("transfer download length mismatch");
const Error ErrPartVerificationFailed = Error::New("transfer part verification failed");

namespace {

// Explicit ranges keep the test independent of the locale.
bool validAttemptID(std::string_view id) {
  if (id.size() < 16 || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Lower-case hexadecimal of a digest of exactly size bytes.
Result<std::string> lowerDigest(std::string_view hex, size_t size) {
  if (hex.size() != size * 2) return Fail(ErrInvalidVerificationMaterial);
  auto raw = HexDecode(hex);
  if (!raw || raw->size() != size) return Fail(ErrInvalidVerificationMaterial);
  // Encoding the decoded bytes again gives one spelling, so a digest's letter case cannot make two
  // identities differ.
  return HexEncode(*raw);
}

}  // namespace

Status CheckOnlineCloudPlan(const OnlinePartTask& task, const OnlineCloudPlan& plan) {
  const int64_t size = task.FileSize;
  const int64_t resume = plan.ResumeBytes;
  // A resume offset equal to the size is allowed off the unit grid: it means nothing is left to
  // move. The channel, digests and keys are not tested here.
  const bool ok = !task.ID.empty() && !task.OfferID.empty() && size >= 0 && size <= kMaxPartFileSize &&
                  validAttemptID(plan.AttemptID) && !plan.RoleToken.empty() &&
                  plan.RoleToken.size() <= kMaxRoleTokenBytes && resume >= 0 && resume <= size &&
                  (resume == size || resume % kPartResumeUnit == 0);
  if (!ok) return Fail(ErrInvalidTransferAuthorization);
  return Ok();
}

std::string_view OnlinePartLabel(std::string_view channel) {
  return channel == kChannelMySQL ? kMySQLPartLabel : kCloudPartLabel;
}

int64_t OnlinePartSize(std::string_view channel, int64_t fileSize, int64_t offset) {
  const int64_t rest = std::max<int64_t>(fileSize - offset, 0);
  if (channel == kChannelMySQL) return std::min(rest, kMySQLPartSize);
  // The whole file's size decides, not the rest: a large file with a small remainder still follows
  // the kCloudPartSize steps.
  if (fileSize <= kCloudSinglePartMax) return rest;
  return std::min(rest, kCloudPartSize);
}

OnlinePart FirstOnlinePart(std::string_view channel, int64_t fileSize, int64_t resumeBytes) {
  // Indexes count from the resume offset, so part 0 of a resumed stage does not start at byte 0.
  return {0, resumeBytes, OnlinePartSize(channel, fileSize, resumeBytes)};
}

// Past the last part this yields length 0 at offset fileSize, which ends a walk; IsOnlinePart
// refuses such a part.
OnlinePart NextOnlinePart(std::string_view channel, int64_t fileSize, const OnlinePart& p) {
  const int64_t offset = p.offset + p.length;
  return {p.index + 1, offset, OnlinePartSize(channel, fileSize, offset)};
}

bool IsOnlinePart(std::string_view channel, int64_t fileSize, int64_t resumeBytes, const OnlinePart& p) {
  // Refusing resumeBytes >= fileSize also excludes an empty file, so the step below is never 0
  // when it divides.
  if (p.index < 0 || resumeBytes < 0 || resumeBytes >= fileSize) return false;
  int64_t step = kCloudPartSize;
  if (channel == kChannelMySQL) {
    step = kMySQLPartSize;
  } else if (fileSize <= kCloudSinglePartMax) {
    step = fileSize;  // one part
  }
  // Bounding the index first keeps the product below from overflowing. The bound can admit one
  // index too many: with size and step 1000 and resume 0, index 1 passes, but its offset 1000
  // fails the test against fileSize.
  if (p.index > (fileSize - resumeBytes) / step) return false;
  const int64_t offset = resumeBytes + p.index * step;
  return offset < fileSize && p.offset == offset && p.length == OnlinePartSize(channel, fileSize, offset);
}

Result<std::string> OnlinePartIdentity(const OnlinePartTask& task, const OnlineCloudPlan& plan) {
  auto md5 = lowerDigest(task.FileMD5, kMd5Size);
  if (!md5) return Fail(md5.error());
  auto sha = lowerDigest(plan.SHA256, kSha256Size);
  if (!sha) return Fail(sha.error());
  JsonWriter w;
  // Field order and number format are part of the agreement: a change on one side alone gives
  // another key. JSON quoting keeps neighbouring fields apart, so "a", "bc" and "ab", "c" stay
  // different.
  w.BeginArray()
      .String(OnlinePartLabel(plan.Channel))
      .String(plan.AttemptID)
      .String(task.ID)
      .String(task.OfferID)
      .Int(task.FileSize)
      .String(*md5)
      .String(*sha)
      .Int(plan.ResumeBytes)
      .EndArray();
  auto text = w.Finish();
  if (!text) return Fail(ErrInvalidVerificationMaterial);
  return std::move(*text);
}

// Part 2 at offset 4194304 with 1000 bytes appends "2:4194304:1000" on a new line, so a sealed
// part presented under another index or offset does not open.
std::string OnlinePartAAD(std::string_view identity, const OnlinePart& part) {
  return fmt::format("{}\n{}:{}:{}", identity, part.index, part.offset, part.length);
}

}  // namespace pelorvane::online
