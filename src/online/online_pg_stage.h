// The database channel's stage between two peers: each side prepares (grant,
// connection, resume offset) on a worker of its own, both announce
// "pg-ready", the sender starts at the offset the receiver announced, and
// after the data has moved the phases pg-complete, pg-committed and
// pg-confirmed close the exchange; a failing side says "pg-failed" and, once
// its worker has ended, "pg-closed". The session's final phase carries an
// unfinished end into the next attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <filesystem>
#include <optional>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "common/transfer_policy.h"
#include "core/pgrelay/pg_download.h"
#include "core/resume/resume_state.h"
#include "core/pgrelay/transfer_log.h"
#include "online/control.h"

namespace pelorvane::core {
class PGManager;
}  // namespace pelorvane::core

namespace pelorvane::online {

inline constexpr int64_t kPGStageChunk = 2'097'152;
inline constexpr Duration kPGStageTick = std::chrono::milliseconds(250);
inline constexpr Duration kPGPhaseInterval = std::chrono::milliseconds(200);
inline constexpr Duration kPGStartLimit = std::chrono::seconds(20);
inline constexpr Duration kPGConfirmLimit = std::chrono::seconds(35);
inline constexpr Duration kPGFailLimit = std::chrono::seconds(10);
inline constexpr Duration kPGFinishLimit = std::chrono::seconds(10);
inline constexpr Duration kPGPrepareLimit = std::chrono::seconds(15);
inline constexpr Duration kPGHeartbeat = std::chrono::seconds(30);
inline constexpr Duration kPGSignalBudget = std::chrono::seconds(1);

extern const Error ErrPGPeerConfirmation;          // "peer transfer confirmation unavailable"
extern const Error ErrPGFileVerification;          // "file verification unavailable"
extern const Error ErrPGInvalidFileName;           // "invalid file name"
extern const Error ErrPGCloudConnection;           // "cloud connection unavailable"
extern const Error ErrPGSourceChanged;             // "source changed"
extern const Error ErrPGCheckpointRoute;           // "saved checkpoint requires another route"
extern const Error ErrPGCloudResource;             // "cloud resource unavailable"
extern const Error ErrPGConnect;                   // "传输连接暂不可用"

// An offset the sender may start from: 0 to size, and size or a multiple of
// 2 MiB.
bool ValidPGStartOffset(int64_t offset, int64_t size);
// The chunk a side starts at: the sender the chunk holding the offset, the
// receiver the first whole chunk at or after it.
int64_t PGStartChunk(int64_t offset, bool upload);

// A prepared side of the stage.
struct OnlinePGPrepared {
  int64_t resume = 0;                                   // announced in "pg-ready"
  std::function<Status(const Context&, int64_t)> run;   // the transfer from a start offset
  std::function<void()> close;                          // the connection
  std::function<void()> release;                        // the heartbeat, then the grant
};

using PGPrepareFunc = std::function<Result<OnlinePGPrepared>(const Context&)>;

struct PGStageResult {
  bool done = false;
  Status status = Ok();
};

// What the stage needs of its side.
struct PGStageHost {
  bool upload = false;
  int64_t fileSize = 0;
  std::shared_ptr<Chan<OnlinePolicyControl>> inbox;
  // One phase to the peer ("bytes" 0 is left out).
  std::function<void(const Context&, std::string_view phase, int64_t bytes)> send;
  // The "ready" answer to a peer still negotiating.
  std::function<void(const Context&)> answerHello;
  // Stores a receipt of the phase with "bytes" = the file size.
  std::function<void(std::string_view phase)> remember;
  std::function<std::string()> finalPhase;
  std::function<void(std::string_view)> setFinalPhase;
  // The task's termination as its error.
  std::function<Status()> terminated;
  // The App's shutdown or the task no longer the active one.
  std::function<Status()> checkTask;
  // The sending side's worker ended well: now waiting for the receiver.
  std::function<void()> confirming;
};

// One attempt: prepare on a worker, agree on the offset, move the data and
// confirm. (true, ok): moved and confirmed; (false, ok): both closed without
// it; (true, error): the attempt failed.
PGStageResult CoordinatePGAttempt(const Context& ctx, const PGStageHost& host, const PGPrepareFunc& prepare);

// Repeats the stored final phase every tick for at most 10 s until the peer
// answers it.
PGStageResult FinishOnlinePGAttempt(const Context& ctx, const PGStageHost& host);

// ---- preparation ----

// The task as the stage checks it.
struct PGStageTask {
  bool upload = false;
  std::string fileName;
  std::string fileMD5;
  std::string sourcePath;  // the sending side's file
  int64_t size = 0;
};

// The database resource enabled in the negotiated policy with a size limit
// above the file (core::ErrPGSizeLimit), an MD5 of 16 bytes, a plain file
// name; on the sending side a regular source of exactly the size.
Status CheckPGStageTask(const common::TransferPolicy* policy, const PGStageTask& task);

// The receiver's saved checkpoint as its resume state names it.
struct PGReceiveCheckpoint {
  std::string tempPath;
  int64_t fileSize = 0;
  int64_t bytesDone = 0;
  std::string contentKey;
};

struct PGReceivePoint {
  int64_t resume = 0;
  bool tail = false;                 // the temporary file holds bytes beyond resume
  std::filesystem::path verified;    // an intact copy already saved (resume = size)
};

struct PGReceiveLookup {
  std::filesystem::path dest, temp;
  int64_t size = 0;
  std::string md5;
  int64_t prefix = 0;  // what the resume state vouches for, in whole chunks
  std::optional<PGReceiveCheckpoint> state;
  std::string contentKey;
};

// Where the receiver resumes: an intact copy, the vouched prefix, a whole
// temporary file, or a prefix with an uncommitted tail that its resume
// state names; anything else is ErrPGCheckpointRoute.
Result<PGReceivePoint> FindPGReceivePoint(const Context& ctx, const PGReceiveLookup& in);

// Drops stale answers, asks, and waits for the next one on tokens: "granted"
// goes on, any other text is ErrPGCloudResource, ctx's end its error.
Status AwaitPGGrant(const Context& ctx, Chan<std::string>& tokens, const std::function<Status()>& ask);

// The grant and the connection of a prepared side.
struct PGConnectParams {
  bool reserved = false;  // the server holds the grant already: no ask, no release
  std::string dsn;        // secret: never logged or shown
  std::shared_ptr<Chan<std::string>> tokens;
  // One grant signal ("req_token", "token_heartbeat", "rel_token").
  std::function<Status(const Context&, std::string_view kind)> signal;
  Context life;  // the release's own budget comes from here
  std::shared_ptr<Clock> clock;
};

struct PGConnected {
  std::shared_ptr<core::PGManager> mgr;
  std::function<void()> release;  // stops the heartbeat, then gives the grant back
};

// Within 15 s of ctx: the grant (unless reserved), the connection (a
// failure is ErrPGConnect) and the heartbeat every 30 s (1 s per beat). A
// failure after the ask gives the grant back.
Result<PGConnected> ConnectPGStage(const Context& ctx, const PGConnectParams& p);

// ---- the transfer ----

struct PGStageTransfer {
  bool upload = false;
  std::shared_ptr<core::PGManager> mgr;
  std::string room, stream;
  std::filesystem::path source;    // sending side
  std::filesystem::path dest;      // receiving side
  std::filesystem::path verified;  // receiving side: an intact copy, nothing to move
  bool tail = false;
  int64_t size = 0;
  int64_t sizeLimit = 0;
  std::string md5;
};

struct PGStageTransferHost {
  std::function<void(int64_t bytes)> rate;                        // may be empty
  std::function<void(int64_t bytes, double percent)> updateTask;  // the task's progress
  std::function<void()> verifying;                                // the receiver has every byte
  std::function<Status(int64_t bytes)> saveCheckpoint;            // the receiver's resume state
  std::function<Status(const std::filesystem::path& dest)> recordDeliveryIntent;
  std::function<void(const std::filesystem::path&)> rememberReceived;
  core::FinalizeFunc finalize;
  std::function<bool()> isTerminated;
  std::function<std::string()> terminationReason;
  core::TransferLogFunc onLog;
};

// Moves the file from start: PGUpload on the sending side, PGDownload
// (resumable, a checkpoint at every progress report below the size) on the
// receiving side. A failed checkpoint cancels the run: "checkpoint
// unavailable: <cause>".
Status RunPGStageTransfer(const Context& ctx, const PGStageTransfer& t, const PGStageTransferHost& host,
                          int64_t start);

// The receiver's resume state at bytes ("PGRelay", 2 MiB chunks).
struct PGCheckpointFields {
  std::string taskID, room, fileName, fileMD5, direction, contentKey;
  int64_t size = 0;
  std::filesystem::path dest, temp;
};
core::ResumeState PGStageCheckpoint(const PGCheckpointFields& f, int64_t bytes);

}  // namespace pelorvane::online
