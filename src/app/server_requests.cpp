#include "app/server_requests.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/regex.h"

namespace pelorvane::app {

using nlohmann::json;

namespace {

constexpr std::string_view kEmailPattern = R"(^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$)";
constexpr std::string_view kMobilePattern = R"(^1[3-9]\d{9}$)";

Status readString(const json& obj, std::string_view key, std::string& out) {
  auto v = GetOptionalString(obj, key);
  if (!v) return Fail(v.error());
  if (*v) out = std::move(**v);
  return Ok();
}

bool validContact(std::string_view contact) {
  static const auto email = Regex::Compile(kEmailPattern);
  static const auto mobile = Regex::Compile(kMobilePattern);
  return (email && email->PartialMatch(contact)) || (mobile && mobile->PartialMatch(contact));
}

http::Request request(std::string method, std::string url, Duration timeout, size_t maxBody) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = timeout;
  r.maxBodyBytes = maxBody;
  return r;
}

bool noResponse(const Result<http::Response>& r) { return !r && !http::ResponseArrived(r.error()); }

}  // namespace

Result<VersionInfo> DecodeVersionInfo(std::string_view text) {
  auto j = ParseJson(text, kMaxVersionInfoBytes);
  if (!j) return Fail(j.error());
  VersionInfo v;
  if (j->is_null()) return v;
  if (!j->is_object()) return Failf("version info: expected object, got {}", JsonTypeName(*j));
  for (auto [key, field] : {std::pair{"latestVersion", &v.latestVersion}, std::pair{"minVersion", &v.minVersion},
                            std::pair{"downloadUrl", &v.downloadUrl}, std::pair{"releaseNotes", &v.releaseNotes}}) {
    if (Status st = readString(*j, key, *field); !st) return Fail(st.error());
  }
  auto force = GetOptionalBool(*j, "forceUpdate");
  if (!force) return Fail(force.error());
  v.forceUpdate = force->value_or(false);
  return v;
}

Result<std::vector<Notice>> DecodeNotices(std::string_view text) {
  auto j = ParseJson(text, kMaxNoticesBytes);
  if (!j) return Fail(j.error());
  std::vector<Notice> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return Failf("notices: expected array, got {}", JsonTypeName(*j));
  for (const json& e : *j) {
    Notice n;
    if (!e.is_null()) {
      if (!e.is_object()) return Failf("notice: expected object, got {}", JsonTypeName(e));
      auto id = GetOptionalInt64(e, "id");
      if (!id) return Fail(id.error());
      n.id = id->value_or(0);
      for (auto [key, field] : {std::pair{"title", &n.title}, std::pair{"content", &n.content},
                                std::pair{"createdAt", &n.createdAt}}) {
        if (Status st = readString(e, key, *field); !st) return Fail(st.error());
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

Result<MyContributionRank> DecodeContributionRank(std::string_view text) {
  auto j = ParseJson(text, kMaxContributionRankBytes);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Failf("contribution rank: expected object, got {}", JsonTypeName(*j));
  MyContributionRank r;
  for (auto [key, field] : {std::pair{"myTotalBytes", &r.myTotalBytes}, std::pair{"totalVolunteers", &r.totalVolunteers},
                            std::pair{"myRank", &r.myRank}}) {
    auto v = GetOptionalInt64(*j, key);
    if (!v) return Fail(v.error());
    *field = v->value_or(0);
  }
  auto percentile = GetOptionalDouble(*j, "percentile");
  if (!percentile) return Fail(percentile.error());
  r.percentile = percentile->value_or(0);
  return r;
}

nlohmann::ordered_json ToJson(const MyContributionRank& r) {
  return {{"myTotalBytes", r.myTotalBytes},
          {"totalVolunteers", r.totalVolunteers},
          {"myRank", r.myRank},
          {"percentile", r.percentile}};
}

nlohmann::ordered_json ToJson(const VersionInfo& v) {
  return {{"latestVersion", v.latestVersion},
          {"minVersion", v.minVersion},
          {"downloadUrl", v.downloadUrl},
          {"releaseNotes", v.releaseNotes},
          {"forceUpdate", v.forceUpdate}};
}

nlohmann::ordered_json ToJson(const Notice& n) {
  return {{"id", n.id}, {"title", n.title}, {"content", n.content}, {"createdAt", n.createdAt}};
}

Status ValidateFeedback(std::string_view contact, std::string_view content) {
  if (contact.empty() || content.empty()) return Fail(std::string(kFeedbackEmptyText));
  if (!validContact(contact)) return Fail(std::string(kFeedbackContactText));
  return Ok();
}

std::string EncodeFeedback(std::string_view contact, std::string_view content, std::string_view clientID,
                           std::string_view groupKey) {
  JsonWriter w;
  w.BeginObject()
      .Field("contact", contact)
      .Field("content", content)
      .Field("clientID", clientID)
      .Field("groupKey", groupKey)
      .EndObject();
  return w.Finish().value_or("{}");
}

http::Client httpClientForURL(Duration timeout, std::string_view, http::ClientOptions base) {
  base.timeout = timeout;
  return http::Client(std::move(base));
}

ProductServerRequests::ProductServerRequests(std::string serverHost, std::string version, ProductServerOptions opts)
    : host_(std::move(serverHost)), version_(std::move(version)), opts_(std::move(opts)) {}

void ProductServerRequests::stdErr(std::string_view line) const {
  if (opts_.stdErr) {
    opts_.stdErr(line);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

Result<VersionInfo> ProductServerRequests::CheckVersion(const Context& ctx) const {
  const std::string path = "/api/version?version=" + http::QueryEscape(version_);
  const std::string plainURL = "http://" + host_ + path;
  auto res = httpClientForURL(opts_.versionTimeout, plainURL, opts_.http)
                 .Do(ctx, request("GET", plainURL, opts_.versionTimeout, kMaxVersionInfoBytes));
  if (noResponse(res)) {
    stdErr(fmt::format("HTTP version check failed, trying HTTPS: {}", res.error()));
    const std::string tlsURL = "https://" + host_ + path;
    res = httpClientForURL(opts_.versionTimeout, tlsURL, opts_.http)
              .Do(ctx, request("GET", tlsURL, opts_.versionTimeout, kMaxVersionInfoBytes));
  }
  if (!res) return Fail(Error::Wrap(res.error(), "failed to check version"));
  if (res->status != 200) return Failf("server returned error: {}", res->body);
  auto info = DecodeVersionInfo(res->body);
  if (!info) return Fail(Error::Wrap(info.error(), "failed to decode version info"));
  stdErr(fmt::format("Version check: current={}, latest={}, force={}", version_, info->latestVersion,
                     info->forceUpdate));
  return info;
}

Result<MyContributionRank> ProductServerRequests::ContributionRank(const Context& ctx,
                                                                  std::string_view clientID) const {
  const std::string path = "/api/contribution/rank?client_id=" + http::QueryEscape(clientID);
  auto get = [&](std::string_view scheme) {
    const std::string url = std::string(scheme) + "://" + host_ + path;
    return httpClientForURL(opts_.rankTimeout, url, opts_.http)
        .Do(ctx, request("GET", url, opts_.rankTimeout, kMaxContributionRankBytes));
  };
  auto res = get("http");
  if (noResponse(res)) res = get("https");
  if (!res) return Fail(res.error());
  if (res->status != 200) return Failf("contribution rank: server status {}", res->status);
  return DecodeContributionRank(res->body);
}

Result<std::vector<Notice>> ProductServerRequests::fetchNotices(const Context& ctx, const std::string& url) const {
  auto res = httpClientForURL(opts_.noticesTimeout, url, opts_.http)
                 .Do(ctx, request("GET", url, opts_.noticesTimeout, kMaxNoticesBytes));
  if (!res) return Fail(res.error());
  if (res->status != 200) return Failf("server error: {}", res->status);
  return DecodeNotices(res->body);
}

Result<std::vector<Notice>> ProductServerRequests::GetNotices(const Context& ctx) const {
  auto plain = fetchNotices(ctx, "http://" + host_ + "/api/notices");
  if (plain) return plain;
  return fetchNotices(ctx, "https://" + host_ + "/api/notices");
}

Result<bool> ProductServerRequests::SubmitFeedback(const Context& ctx, std::string_view contact,
                                                   std::string_view content, std::string_view clientID,
                                                   std::string_view groupKey) const {
  if (Status st = ValidateFeedback(contact, content); !st) return Fail(st.error());
  const std::string body = EncodeFeedback(contact, content, clientID, groupKey);
  auto post = [&](const std::string& url) {
    http::Request r = request("POST", url, opts_.feedbackTimeout, kMaxFeedbackAnswerBytes);
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    return httpClientForURL(opts_.feedbackTimeout, url, opts_.http).Do(ctx, r);
  };
  auto res = post("http://" + host_ + "/feedback");
  if (noResponse(res)) {
    stdErr(fmt::format("HTTP feedback failed, trying HTTPS: {}", res.error()));
    res = post("https://" + host_ + "/feedback");
  }
  if (!res) return Fail(Error::Wrap(res.error(), "failed to send feedback"));
  if (res->status != 200) return Failf("server returned error: {}", res->body);
  stdErr("Feedback sent via HTTP successfully");
  return true;
}

}  // namespace pelorvane::app
