/*
 * Asks the account service who owns an API key and reduces the answer to a user id and a nickname.
 * FetchProfile sends the query with the key it is given and sorts failures into cancelled,
 * insecure connection, invalid key and unavailable. Only a 200 reaches ParseProfileResponse, which
 * accepts a body completely or not at all.
 */
#include "auth/profile.h"

#include <nlohmann/json.hpp>

#include "auth/auth_errors.h"
#include "auth/http_client.h"
#include "base/json.h"

namespace pelorvane::auth {

namespace {

constexpr auto kProfileTimeout = std::chrono::seconds(8);

// A text member, "" when missing or null; nullopt for another type.
std::optional<std::string> textOrEmpty(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<Profile> ParseProfileResponse(std::string_view body) {
  if (body.size() > kMaxProfileBodyBytes) return Fail(ErrVerifyUnavailable);
  auto doc = ParseJson(body, kMaxProfileBodyBytes);
  if (!doc || !doc->is_object()) return Fail(ErrVerifyUnavailable);
  auto code = textOrEmpty(*doc, "code");
  // A missing or null code reads as "", so it fails here like any wrong text.
  if (!code || *code != "ok") return Fail(ErrVerifyUnavailable);
  Profile p;
  auto data = doc->find("data");
  if (data != doc->end() && !data->is_null()) {
    if (!data->is_object()) return Fail(ErrVerifyUnavailable);
    auto uid = textOrEmpty(*data, "user_uid");
    auto nick = textOrEmpty(*data, "nickname");
    if (!uid || !nick) return Fail(ErrVerifyUnavailable);
    p.UserUID = std::move(*uid);
    p.Nickname = std::move(*nick);
  }
  // Missing or null data gets this far with an empty profile and is refused here, as is an empty
  // user_uid.
  if (p.UserUID.empty()) return Fail(ErrVerifyUnavailable);
  return p;
}

Result<Profile> HTTPClient::FetchProfile(const Context& ctx, std::string_view key) {
  if (baseURL_.empty()) return Fail(ErrSecureConnection);
  auto [reqCtx, cancel] = WithTimeout(ctx, kProfileTimeout);
  ScopedCancel done(cancel);
  http::Request req;
  req.method = "GET";
  req.url = baseURL_ + std::string(kProfilePath);
  req.maxBodyBytes = kMaxProfileBodyBytes;
  // Only a 200's body is read.
  req.onHeaders = [](const http::Response& r) { return r.status == 200; };
  auto resp = doAccountRequest(reqCtx, req, key);
  if (!resp) {
    // Separates a caller's cancellation from the 8-second limit, which ends the same context but
    // is reported as ErrVerifyUnavailable.
    if (reqCtx.Done() && errors::Is(reqCtx.Err(), ErrCanceled)) return Fail(ErrCanceled);
    if (errors::Is(resp.error(), ErrSecureConnection)) return Fail(ErrSecureConnection);
    return Fail(ErrVerifyUnavailable);
  }
  // Only a 401 speaks against the key; other failures leave its validity open.
  if (resp->status == 401) return Fail(ErrInvalidAPIKey);
  if (resp->status != 200) return Fail(ErrVerifyUnavailable);
  return ParseProfileResponse(resp->body);
}

}  // namespace pelorvane::auth
