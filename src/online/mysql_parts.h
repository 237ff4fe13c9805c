// The part store of the "mysql" channel: the attempt's granted database,
// reached over one TLS connection under the grant's own user, moving sealed
// parts through five stored procedures (put and status for the sender; get,
// ack and complete for the receiver).
//
// Each procedure call answers one row of one column. A call that fails
// because the connection went away is tried once more on a new connection;
// any other failure is ErrTransferDataUnavailable. put and get wait for the
// store (polling every 200 ms) at most 2 minutes each; waitDelivered only as
// long as its context lives.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "online/mysql_grant.h"
#include "online/part_plan.h"
#include "online/part_store.h"

namespace pelorvane::online {

extern const Error ErrTransferDataUnavailable;  // "transfer data unavailable"

inline constexpr Duration kMySQLPollInterval = std::chrono::milliseconds(200);
inline constexpr Duration kMySQLPartWait = std::chrono::minutes(2);
inline constexpr Duration kMySQLConnectTimeout = std::chrono::seconds(8);
inline constexpr Duration kMySQLReadTimeout = std::chrono::seconds(45);
inline constexpr Duration kMySQLWriteTimeout = std::chrono::seconds(45);
inline constexpr unsigned long kMySQLMaxPacket = 2105344;  // 2 MiB + 8 KiB

class OnlineMySQLParts final : public OnlinePartStore {
 public:
  // Builds the connector of a valid grant (its trust and settings); the
  // connection itself is made by the first call. A grant whose "caPEM" or
  // the system's roots are unusable gives ErrTransferAuthorizationUnavailable.
  static Result<std::unique_ptr<OnlineMySQLParts>> Open(const Context& ctx, const OnlineMySQLGrant& grant);
  ~OnlineMySQLParts() override;
  OnlineMySQLParts(const OnlineMySQLParts&) = delete;
  OnlineMySQLParts& operator=(const OnlineMySQLParts&) = delete;

  Status ack(const Context& ctx, int64_t index) override;
  Status complete(const Context& ctx) override;
  Result<Bytes> get(const Context& ctx, int64_t index, int64_t plainLength, const Progress& progress) override;
  Status put(const Context& ctx, int64_t index, ByteView sealed, const Progress& progress) override;
  Status waitDelivered(const Context& ctx) override;

  struct Impl;

 private:
  explicit OnlineMySQLParts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<std::unique_ptr<OnlinePartStore>> OpenOnlineMySQLParts(const Context& ctx, const OnlineMySQLGrant& grant);

// The stage body run over the store (the part transfer's stage loop).
using OnlinePartStageRunner = std::function<Status(const Context& ctx, OnlinePartStore& store)>;

// One "mysql" stage: the role from the direction ("download": receiver,
// "upload": sender), the grant for the plan's base URL, attempt and role
// token, the store, and runStage over it; the store is closed when the stage
// ends, whatever its result.
Status RunOnlineMySQL(const Context& ctx, std::string_view direction, const OnlineCloudPlan& plan,
                      const OnlinePartStageRunner& runStage, const OnlineMySQLGrantOptions& options = {});

}  // namespace pelorvane::online
