/*
 * Turns a small JSON file into a list of plugin configurations. The loader examines the path,
 * opens it, examines the open descriptor again, collects the bytes and hands them to the decoder.
 * The decoder works inwards from the document to its entries and their relay settings through
 * small readers that return false on a wrong shape, which becomes one "invalid" error. IDs are
 * checked last, over the finished list, so a malformed entry is reported before an unknown or
 * repeated ID. A missing file, an empty object and a null list all give an empty result.
 */
#include "core/plugins/transport_plugin_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/transport_plugin_capability.h"

namespace pelorvane::core {

const Error ErrTransportPluginManifestLimits = Error::New("transport plugin manifest exceeds limits");
const Error ErrTransportPluginManifestUnreadable = Error::New("transport plugin manifest cannot be read");
const Error ErrTransportPluginManifestInvalid = Error::New("invalid transport plugin manifest");
const Error ErrTransportPluginManifestUnknownID = Error::New("unknown or duplicate transport plugin");

namespace {

using nlohmann::json;

// Every key of obj is one of the allowed ones.
bool onlyKeys(const json& obj, std::initializer_list<std::string_view> allowed) {
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || k == a;
    if (!known) return false;
  }
  return true;
}

// A missing key or null leaves the field as it is; any other type fails.
bool readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Same contract as readString: absent and null both succeed without touching out, so the default
// the caller put there survives.
bool readBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readRelay(const json& v, TransportPluginRelayConfig& r) {
  if (!v.is_object() || !onlyKeys(v, {"nodeId", "gatewayUrl", "certificateFile", "derpAddress"})) return false;
  return readString(v, "nodeId", r.NodeID) && readString(v, "gatewayUrl", r.GatewayURL) &&
         readString(v, "certificateFile", r.CertificateFile) && readString(v, "derpAddress", r.DERPAddress);
}

bool readEntry(const json& v, TransportPluginConfig& c) {
  if (!v.is_object() ||
      !onlyKeys(v, {"id", "enabled", "executable", "sha256", "version", "relay", "runtime"}))
    return false;
  if (!readString(v, "id", c.ID) || !readBool(v, "enabled", c.Enabled) ||
      !readString(v, "executable", c.Executable) || !readString(v, "sha256", c.SHA256) ||
      !readString(v, "version", c.Version) || !readString(v, "runtime", c.Runtime))
    return false;
  if (auto it = v.find("relay"); it != v.end() && !it->is_null()) {
    // Filled as a local and moved into the entry once it is complete. An empty relay object
    // therefore sets c.Relay to a default relay, while a missing or null one leaves c.Relay as it
    // was.
    TransportPluginRelayConfig r;
    if (!readRelay(*it, r)) return false;
    c.Relay = std::move(r);
  }
  return true;
}

// What fstat or lstat found is a regular file within the size limit.
bool withinLimits(const struct stat& st) {
  // The limit is inclusive: 16,384 bytes pass and 16,385 do not. After lstat a symbolic link fails
  // the S_ISREG test whatever it points to, as do directories and pipes.
  return S_ISREG(st.st_mode) && st.st_size >= 0 && size_t(st.st_size) <= kMaxTransportPluginManifestBytes;
}

// Closes the descriptor on every return path of the loader. Copying is deleted because two owners
// would close the same number twice, and by then it might belong to another file.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<std::vector<TransportPluginConfig>> DecodeTransportPluginManifest(std::string_view bytes) {
  // One value only: the parser refuses anything but blanks after it.
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  // The parser was called with exceptions off, so malformed text arrives here as a discarded value
  // and not as a throw.
  if (doc.is_discarded() || !doc.is_object() || !onlyKeys(doc, {"plugins"}))
    return Fail(ErrTransportPluginManifestInvalid);
  std::vector<TransportPluginConfig> out;
  if (auto it = doc.find("plugins"); it != doc.end() && !it->is_null()) {
    // The count is checked before any entry is decoded, so a long array costs no further work
    // here.
    if (!it->is_array() || it->size() > kMaxTransportPluginManifestEntries)
      return Fail(ErrTransportPluginManifestInvalid);
    for (const auto& v : *it) {
      TransportPluginConfig c;
      if (!readEntry(v, c)) return Fail(ErrTransportPluginManifestInvalid);
      out.push_back(std::move(c));
    }
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& c : out) {
    // insert reports false in its second member when the ID is already in the set, so a second
    // entry with the same ID ends in the same error as an unknown one.
    if ((c.ID != common::kPluginEtcat && c.ID != common::kPluginTailcat) || !seen.insert(c.ID).second)
      return Fail(ErrTransportPluginManifestUnknownID);
  }
  return out;
}

Result<std::vector<TransportPluginConfig>> LoadTransportPluginManifest(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<TransportPluginConfig>{};
    return Fail(ErrTransportPluginManifestLimits);
  }
  if (!withinLimits(st)) return Fail(ErrTransportPluginManifestLimits);
  // Not following a link swapped in meanwhile; never waiting on a pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // The file can vanish between lstat and open, which counts as missing here just as it does
    // above.
    if (errno == ENOENT) return std::vector<TransportPluginConfig>{};
    return Fail(ErrTransportPluginManifestUnreadable);
  }
  FdCloser closer(fd);
  // Examines the file that was really opened, since the path may name another one by now. st is
  // overwritten, and the earlier lstat result is not used again.
  if (::fstat(fd, &st) != 0 || !withinLimits(st)) return Fail(ErrTransportPluginManifestLimits);
  std::string buf(kMaxTransportPluginManifestBytes + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    // A read may return fewer bytes than asked, so got advances until end of file or a full
    // buffer. An interrupted call is repeated with the same arguments.
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrTransportPluginManifestUnreadable);
    if (n == 0) break;
    got += size_t(n);
  }
  // Drops the zero fill behind the bytes read, so that it does not reach the parser.
  buf.resize(got);
  return DecodeTransportPluginManifest(buf);
}

}  // namespace pelorvane::core
