#include "app/identity.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "app/log.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/utf8.h"
#include "core/installroot/paths.h"
#include "platform/machine_guid.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxStoredIDBytes = 256;

// The stored identifier, or "" when the file is missing or holds nothing
// that can be an identifier.
std::string readStoredID(const fs::path& file) {
  auto text = ReadFileBounded(file, kMaxMachineIDFileBytes);
  if (!text) return {};
  std::string id(utf8::TrimSpace(*text));
  if (id.size() > kMaxStoredIDBytes || !utf8::Valid(id) || utf8::ContainsControl(id)) return {};
  for (char32_t r : utf8::Decode(id)) {
    if (utf8::IsSpace(r)) return {};
  }
  return id;
}

std::string lastElement(const fs::path& root) {
  fs::path n = root.lexically_normal();
  if (!n.has_filename() && n.has_parent_path()) n = n.parent_path();
  return n.filename().string();
}

}  // namespace

Result<std::vector<NetInterface>> ListNetInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(PathError("getifaddrs", "", errno));
  struct Entry {
    int index;
    NetInterface iface;
  };
  std::vector<Entry> entries;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    NetInterface n;
    n.name = a->ifa_name ? a->ifa_name : "";
    n.up = (a->ifa_flags & IFF_UP) != 0;
    n.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    n.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
    entries.push_back({ll->sll_ifindex, std::move(n)});
  }
  ::freeifaddrs(list);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
  std::vector<NetInterface> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.iface));
  return out;
}

std::string MachineClientIDFrom(const Result<std::vector<NetInterface>>& interfaces, int64_t unixSeconds) {
  if (interfaces) {
    for (const auto& i : *interfaces) {
      if (i.up && !i.loopback && !i.hardwareAddr.empty()) return "client_" + HexEncode(i.hardwareAddr);
    }
  }
  return fmt::format("client_{}", unixSeconds);
}

std::string GetMachineClientID() {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return MachineClientIDFrom(ListNetInterfaces(), now);
}

std::string WithDevSuffix(std::string_view id, std::string_view suffix) {
  return fmt::format("{}_dev_{}", id, suffix);
}

std::string DevSlotSuffix(const fs::path& slot) {
  std::error_code ec;
  fs::path abs = fs::absolute(slot, ec);
  if (ec) abs = slot;
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  const std::string text = abs.string();
  auto digest = Sha256(ByteView(text));
  return lastElement(abs) + "_" + HexEncode(ByteView(digest.data(), 4));
}

std::string NativeMachineID(std::string_view guid) {
  auto mac = HmacSha256(ByteView(guid), ByteView(kMachineIDAppKey));
  return "machine_" + HexEncode(ByteView(mac.data(), mac.size()));
}

std::optional<fs::path> MachineIDFilePath(const core::installroot::Paths* paths, const fs::path& storagePath) {
  if (paths && !paths->HiddenDir.empty()) return paths->HiddenDir / kMachineIDFileName;
  if (!storagePath.empty()) return storagePath / kMachineIDFileName;
  return std::nullopt;
}

StableMachineID ResolveStableMachineID(const StableMachineIDInput& in, Log* log) {
  StableMachineID out;
  if (in.guid) {
    auto guid = in.guid->Read();
    if (guid) {
      std::string g(utf8::TrimSpace(*guid));
      if (!g.empty()) {
        out.id = NativeMachineID(g);
        out.native = true;
      }
    }
  }
  std::string stored = in.idFile ? readStoredID(*in.idFile) : std::string();
  if (out.id.empty()) out.id = stored;
  if (out.id.empty()) out.id = in.clientID ? in.clientID() : GetMachineClientID();
  if (in.dev && !in.installRoot.empty()) {
    std::string name = lastElement(in.installRoot);
    // A stored identifier was kept with its suffix already; appending again
    // would change the identity at every start.
    std::string suffixed = WithDevSuffix("", name);
    bool storedSuffixed = !out.native && out.id == stored && out.id.ends_with(suffixed);
    if (!name.empty() && !storedSuffixed) out.id = WithDevSuffix(out.id, name);
  }
  if (in.idFile && stored != out.id) {
    Status st = MkdirAll(in.idFile->parent_path(), 0755);
    if (st) st = WriteFileAtomic(*in.idFile, out.id, 0644);
    if (st) {
      out.persisted = true;
    } else if (log) {
      log->Writef("[machine] persist machine_id failed (non-fatal): {}", st.error());
    }
  }
  if (log) log->Writef("[machine] machine_id resolved: {} (native={})", out.id, out.native);
  return out;
}

}  // namespace pelorvane::app
