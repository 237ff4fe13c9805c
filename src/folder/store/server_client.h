// The folder REST client: a thin JSON client for the account console's
// folder API under "/api/pv/folder/", sending through an HTTPDoer (the
// account HTTP client, which adds the key and keeps requests on the account
// origin). Every reply is the envelope {code, message, data}: success is a
// status below 400 with code "" or "ok"; anything else is a server error.
// Holds no mutable state: any number of tasks may call it at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "folder/store/folder_records.h"

namespace pelorvane::folder {

// Sends one request and returns the response or an error.
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  virtual Result<http::Response> Do(const Context& ctx, const http::Request& req) = 0;
};

// A doer over anything with Do(ctx, req) -> Result<http::Response>: the
// account client (auth::HTTPClient) or, in tests, the plain http::Client.
template <class T>
class DoerOf final : public HTTPDoer {
 public:
  explicit DoerOf(std::shared_ptr<T> c) : c_(std::move(c)) {}
  Result<http::Response> Do(const Context& ctx, const http::Request& req) override { return c_->Do(ctx, req); }

 private:
  std::shared_ptr<T> c_;
};
template <class T>
std::shared_ptr<HTTPDoer> MakeDoer(std::shared_ptr<T> c) {
  return std::make_shared<DoerOf<T>>(std::move(c));
}

// A failed call. As an Error its text is
// "folder server error: http=%d code=%s msg=%s"; errors::Is(err,
// ErrServerError) tells it apart and AsServerError reads it back.
struct ServerError {
  int HTTPStatus = 0;
  std::string Code;     // the envelope's, or "http_<status>" for 400 and above without one
  std::string Message;
  std::string Data;     // raw JSON of data; not carried by the Error

  Error ToError() const;
};
extern const Error ErrServerError;  // "folder server error"
// The status, code and message of a server error in err's chain.
std::optional<ServerError> AsServerError(const Error& err);

using FolderLog = std::function<void(std::string_view)>;

class ServerClient {
 public:
  // baseURL: scheme, host and port of the account API (trailing "/" dropped).
  ServerClient(std::string baseURL, std::shared_ptr<HTTPDoer> http, FolderLog logger = {});

  const std::string& BaseURL() const { return baseURL_; }

  Result<HandshakeResponse> Handshake(const Context& ctx, const HandshakeRequest& req) const;
  Result<std::vector<RoomListItem>> ListRooms(const Context& ctx, bool archived) const;
  // Fails before any request without a device id.
  Result<Room> CreateRoom(const Context& ctx, std::string_view deviceID, std::string_view displayName) const;
  Status PatchRoom(const Context& ctx, std::string_view roomID, std::string_view displayName) const;
  Status ArchiveRoom(const Context& ctx, std::string_view roomID) const;
  Status UnarchiveRoom(const Context& ctx, std::string_view roomID) const;
  // settings: raw JSON, left out when empty; text that is not JSON fails.
  Status JoinRoom(const Context& ctx, std::string_view roomID, std::string_view deviceID, std::string_view localPath,
                  std::string_view settings) const;
  Status LeaveRoom(const Context& ctx, std::string_view roomID, std::string_view deviceID) const;
  Result<DevicesResponse> ListDevices(const Context& ctx) const;
  Status PatchDeviceDisplayName(const Context& ctx, std::string_view deviceID, std::string_view displayName) const;
  Status RemoveDevice(const Context& ctx, std::string_view deviceID) const;

  // One call: body is the encoded request ("" for none); the envelope's
  // data (raw JSON, "" when absent) goes to *data when data is given.
  Status doJSON(const Context& ctx, std::string_view method, std::string_view path,
                const std::optional<std::string>& body, std::string* data) const;

 private:
  std::string baseURL_;
  std::shared_ptr<HTTPDoer> http_;
  FolderLog logger_;
};

}  // namespace pelorvane::folder
