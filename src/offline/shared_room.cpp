/*
 * Narrows outside text and records down to values the rest of the code can use: a pasted join link
 * to its token, a file id to one room's file, a request id to a single spelling. The checks share
 * no state and run in any order.
 */
#include "offline/shared_room.h"

#include "base/encoding.h"
#include "base/uuid.h"
#include "offline/grant.h"
#include "offline/upload.h"

namespace pelorvane::offline {

const Error ErrInviteLink("请粘贴完整的 Pelorvane 房间邀请链接");

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Result<std::string> InviteToken(std::string_view link, std::string_view consoleHost) {
  while (!link.empty() && blank(link.front())) link.remove_prefix(1);
  while (!link.empty() && blank(link.back())) link.remove_suffix(1);
  const std::string prefix = "https://" + std::string(consoleHost) + "/pelorvane/join#i=";
  if (consoleHost.empty() || !link.starts_with(prefix)) return Fail(ErrInviteLink);
  std::string_view token = link.substr(prefix.size());
  // 32 bytes make 43 unpadded Base64 characters: ten groups of 3 bytes give 40, the last 2 bytes
  // give 3.
  if (token.size() != 43) return Fail(ErrInviteLink);
  auto raw = Base64RawURLDecode(token);
  // Strict: the only text of those bytes (no stray low bits).
  if (!raw || raw->size() != 32 || Base64RawURLEncode(*raw) != token) return Fail(ErrInviteLink);
  return std::string(token);
}

Result<OfflineSharedFile> FindSharedFile(const OfflineSharedRoom& room, std::string_view id) {
  if (IsOfflineID(id)) {
    for (const auto& f : room.Files) {
      if (f.ID == id && IsOfflineID(f.VersionID) && f.SizeBytes <= kMaxSharedFileBytes) return f;
    }
  }
  return Fail(ErrUploadFile);
}

bool IsCanonicalRequestID(std::string_view text) {
  auto u = UUID::Parse(text);
  // Printing the id back refuses its other spellings, so equal ids are also equal as text.
  return u && !u->IsNil() && u->String() == text;
}

}  // namespace pelorvane::offline
