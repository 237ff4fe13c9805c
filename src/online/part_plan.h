// The plan of one part-store stage: its inputs, the checks they pass before
// anything is read or sent, how the file is cut into numbered parts, and the
// identity text and additional data that bind every sealed part to this
// attempt, task, file and start offset.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace pelorvane::online {

inline constexpr std::string_view kChannelMySQL = "mysql";
inline constexpr std::string_view kMySQLPartLabel = "pelorvane/mysql/v1";
inline constexpr std::string_view kCloudPartLabel = "pelorvane/cloud/v1";

inline constexpr int64_t kMySQLPartSize = 2097152;        // 2 MiB
inline constexpr int64_t kCloudPartSize = 8388608;        // 8 MiB
inline constexpr int64_t kCloudSinglePartMax = 10000000;  // files up to this travel as one part
inline constexpr int64_t kPartResumeUnit = 2097152;       // resume offsets are multiples of 2 MiB
inline constexpr int64_t kMaxPartFileSize = int64_t(1) << 40;
inline constexpr size_t kMaxRoleTokenBytes = 4096;
inline constexpr size_t kPartNonceSize = kAesGcmNonceSize;
inline constexpr size_t kPartTagSize = kAesGcmTagSize;
inline constexpr int64_t kPartOverhead = int64_t(kPartNonceSize + kPartTagSize);  // 28

extern const Error ErrInvalidTransferAuthorization;   // "invalid transfer authorization"
extern const Error ErrInvalidVerificationMaterial;    // "invalid transfer verification material"
extern const Error ErrTransferEncryptionUnavailable;  // "transfer encryption unavailable"
extern const Error ErrDownloadLengthMismatch;         // "transfer download length mismatch"
extern const Error ErrPartVerificationFailed;         // "transfer part verification failed"

// The inputs of one part-store stage, filled by the channel adapter.
struct OnlineCloudPlan {
  std::string AttemptID;
  std::string RoleToken;
  std::string PeerPublicKey;  // X25519, unpadded base64url
  std::string SHA256;         // of the whole file, hexadecimal
  std::string BaseURL;
  std::string Channel;
  std::string ObjectDownloadHost;
  int64_t ResumeBytes = 0;
  SecretBytes PrivateKey;                // this peer's X25519 key; empty when absent
  std::function<void(int64_t)> Observe;  // running payload total of the stage
};

// What the stage takes from its transfer task.
struct OnlinePartTask {
  std::string ID;
  std::string OfferID;
  int64_t FileSize = 0;
  std::string FileMD5;
};

// Task, attempt ID, role token and resume offset, checked without I/O;
// ErrInvalidTransferAuthorization when any is unacceptable.
Status CheckOnlineCloudPlan(const OnlinePartTask& task, const OnlineCloudPlan& plan);

std::string_view OnlinePartLabel(std::string_view channel);

// The length of the part that starts at offset in a file of fileSize bytes.
int64_t OnlinePartSize(std::string_view channel, int64_t fileSize, int64_t offset);

// One part of a stage: numbered from 0 at the stage's resume offset.
struct OnlinePart {
  int64_t index = 0;
  int64_t offset = 0;
  int64_t length = 0;
  bool operator==(const OnlinePart&) const = default;
};

// The stage's first part and the one after p; a part at the file's end
// (offset == fileSize, length 0) means there is nothing more to move.
OnlinePart FirstOnlinePart(std::string_view channel, int64_t fileSize, int64_t resumeBytes);
OnlinePart NextOnlinePart(std::string_view channel, int64_t fileSize, const OnlinePart& p);
// True when p is one of the parts the stage moves (index, offset and length
// as FirstOnlinePart and NextOnlinePart give them, before the file's end).
bool IsOnlinePart(std::string_view channel, int64_t fileSize, int64_t resumeBytes, const OnlinePart& p);

// The compact JSON array of label, attempt, task ID, offer ID, size, MD5,
// SHA-256 (both re-encoded in lower case) and resume offset;
// ErrInvalidVerificationMaterial when a digest does not decode.
Result<std::string> OnlinePartIdentity(const OnlinePartTask& task, const OnlineCloudPlan& plan);

// identity + "\n" + "index:offset:length".
std::string OnlinePartAAD(std::string_view identity, const OnlinePart& part);

}  // namespace pelorvane::online
