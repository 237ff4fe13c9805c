// The product server's small HTTP API on the server host: the version
// check, the notice list and user feedback. Each request is made over plain
// HTTP first and once more over HTTPS on the same host (the version check and
// the feedback only when no response came; the notices after any failure).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace pelorvane::app {

inline constexpr std::string_view kDefaultServerHost = "127.0.0.1:50010";
inline constexpr std::string_view kFeedbackEmptyText = "联系方式和反馈内容不能为空";
inline constexpr std::string_view kFeedbackContactText = "联系方式必须是合法的邮箱或手机号";

inline constexpr size_t kMaxVersionInfoBytes = 64 * 1024;
inline constexpr size_t kMaxNoticesBytes = 1 << 20;
inline constexpr size_t kMaxFeedbackAnswerBytes = 64 * 1024;

struct VersionInfo {
  std::string latestVersion;
  std::string minVersion;
  std::string downloadUrl;
  std::string releaseNotes;
  bool forceUpdate = false;
};

inline constexpr size_t kMaxContributionRankBytes = 64 * 1024;

// This client's place among the relay volunteers, as the server reports it.
struct MyContributionRank {
  int64_t myTotalBytes = 0;
  int64_t totalVolunteers = 0;
  int64_t myRank = 0;  // 0: not ranked
  double percentile = 0;
  bool operator==(const MyContributionRank&) const = default;
};

struct Notice {
  int64_t id = 0;
  std::string title;
  std::string content;
  std::string createdAt;
};

// Decoders of the answers: unknown keys are ignored, missing or null keys
// stay empty, a key of the wrong type is an error.
Result<VersionInfo> DecodeVersionInfo(std::string_view json);
Result<std::vector<Notice>> DecodeNotices(std::string_view json);
Result<MyContributionRank> DecodeContributionRank(std::string_view json);
nlohmann::ordered_json ToJson(const VersionInfo& v);
nlohmann::ordered_json ToJson(const Notice& n);
nlohmann::ordered_json ToJson(const MyContributionRank& r);

// The feedback checks, in order: both fields given, then the contact (as
// typed, not trimmed) is an e-mail address or a mainland mobile number.
Status ValidateFeedback(std::string_view contact, std::string_view content);
// {"contact","content","clientID","groupKey"}
std::string EncodeFeedback(std::string_view contact, std::string_view content, std::string_view clientID,
                           std::string_view groupKey);

// A client whose whole request, body included, is limited by timeout; TLS
// certificates are verified for every HTTPS URL in every environment.
http::Client httpClientForURL(Duration timeout, std::string_view url, http::ClientOptions base = {});

struct ProductServerOptions {
  http::ClientOptions http;  // extra CA file for test servers
  Duration versionTimeout = std::chrono::seconds(10);
  Duration noticesTimeout = std::chrono::seconds(8);
  Duration feedbackTimeout = std::chrono::seconds(10);
  Duration rankTimeout = std::chrono::seconds(5);
  // The standard error log (plain stderr when unset).
  std::function<void(std::string_view)> stdErr;
};

class ProductServerRequests {
 public:
  // serverHost is "host:port" as configured; version is the running version.
  ProductServerRequests(std::string serverHost, std::string version, ProductServerOptions opts = {});

  Result<VersionInfo> CheckVersion(const Context& ctx) const;
  Result<std::vector<Notice>> GetNotices(const Context& ctx) const;
  Result<bool> SubmitFeedback(const Context& ctx, std::string_view contact, std::string_view content,
                              std::string_view clientID, std::string_view groupKey) const;
  // The client's contribution rank; over HTTPS only when no HTTP answer came.
  // Any failure, other status or undecodable answer is an error.
  Result<MyContributionRank> ContributionRank(const Context& ctx, std::string_view clientID) const;

 private:
  Result<std::vector<Notice>> fetchNotices(const Context& ctx, const std::string& url) const;
  void stdErr(std::string_view line) const;

  std::string host_;
  std::string version_;
  ProductServerOptions opts_;
};

}  // namespace pelorvane::app
