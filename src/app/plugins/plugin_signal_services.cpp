// What the signalling and the transfers reach of the plugin host.
#include "app/app.h"
#include "app/transfer/transfer_signalling.h"
#include "common/transport_plugin_catalog.h"

namespace pelorvane::app {

Status TransferSignalServices::ApplyTransportPluginCatalog(std::string_view catalogJson) {
  App* a = app_.load();
  if (!a) return Ok();
  auto decoded = common::DecodeTransportPluginCatalog(catalogJson);
  if (!decoded) return Fail(decoded.error());
  // A catalog that fails validation is dropped.
  if (decoded->error) return Ok();
  a->services().plugins->ApplyTransportPluginCatalog(decoded->catalog);
  return Ok();
}

void TransferSignalServices::SetComponentWarmupConnection(const std::shared_ptr<SignalConn>& conn, bool connected) {
  if (App* a = app_.load()) a->services().plugins->SetComponentWarmupConnection(conn, connected);
}

std::shared_ptr<core::TransportPluginHost> AppTransferServices::TransportPluginManagerLocked() {
  App* a = app_.load();
  return a ? a->services().plugins->ManagerLocked() : nullptr;
}

}  // namespace pelorvane::app
