// The catalog fetch from the product server at start-up.
#include "core/plugins/plugin_controller.h"

namespace pelorvane::core {

const Error ErrPluginOriginInvalid = Error::New("invalid transport plugin configuration origin");
const Error ErrPluginFetchRequestFailed = Error::New("transport plugin configuration request failed");
const Error ErrPluginFetchRedirect = Error::New("transport plugin configuration redirect rejected");
const Error ErrPluginFetchFailed = Error::New("transport plugin configuration synchronization failed");
const Error ErrPluginFetchUnreadable = Error::New("transport plugin configuration cannot be read");
const Error ErrPluginFetchUnavailable = Error::New("transport plugin configuration is unavailable");

// Three outcomes: a failure, success with an empty optional when the server has no catalog to
// offer, and success with the decoded catalog. Callers must test both layers before using the
// value.
Result<std::optional<common::TransportPluginCatalog>> FetchTransportPluginCatalog(
    const Context& ctx, std::string_view origin, const http::ClientOptions& client) {
  std::string text(origin);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = common::ParseURL(text);
  if (!url || url->hostname.empty() || url->hasUserInfo || (url->scheme != "http" && url->scheme != "https"))
    return Fail(ErrPluginOriginInvalid);

  http::ClientOptions co = client;
  co.timeout = kTransportPluginCatalogFetchTimeout;
  co.maxBodyBytes = kMaxTransportPluginCatalogResponseBytes;
  http::Request req;
  req.method = "GET";
  req.url = url->scheme + "://" + url->host + "/api/transport-plugins?schema=2";
  req.timeout = kTransportPluginCatalogFetchTimeout;
  // Left unfollowed, a 3xx answer reaches the status check below and becomes an error there.
  req.followRedirects = false;
  req.maxBodyBytes = kMaxTransportPluginCatalogResponseBytes;

  auto resp = http::Client(co).Do(ctx, req);
  if (!resp) {
    const Error& err = resp.error();
    if (errors::Is(err, http::ErrBadRequest)) return Fail(Error::Detailed(ErrPluginFetchRequestFailed, err.Message()));
    // A body past the bound: its first 262,145 bytes already exceed what the
    // catalog decoder takes.
    if (errors::Is(err, http::ErrResponseTooLarge)) return Fail(common::ErrPluginCatalogTooLarge);
    // Tested after the two specific causes, this separates an answer that began but could not be
    // read from a request that got none.
    if (http::ResponseArrived(err)) return Fail(Error::Detailed(ErrPluginFetchUnreadable, err.Message()));
    return Fail(Error::Detailed(ErrPluginFetchFailed, err.Message()));
  }
  if (resp->status >= 300 && resp->status < 400)
    return Fail(Error::Detailed(ErrPluginFetchFailed, ErrPluginFetchRedirect.Message()));
  // No content and not found count as success without a catalog, unlike the other non-200
  // statuses.
  if (resp->status == 204 || resp->status == 404) return std::optional<common::TransportPluginCatalog>{};
  if (resp->status != 200) return Fail(ErrPluginFetchUnavailable);
  auto decoded = common::DecodeTransportPluginCatalog(resp->body);
  if (!decoded) return Fail(decoded.error());
  // Decoding reports at two levels: the result itself may fail, or it may hold an error beside the
  // catalog. The catalog is moved out after both are ruled out.
  if (decoded->error) return Fail(decoded->error);
  return std::optional<common::TransportPluginCatalog>(std::move(decoded->catalog));
}

}  // namespace pelorvane::core
