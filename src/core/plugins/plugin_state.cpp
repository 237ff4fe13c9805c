/*
 * Saves and loads the plugin state as one bounded JSON file. Writing encodes the state first, then
 * fills a new temporary file, flushes it and renames it over the old one, so that a reader of the
 * path meets either the old text or the new. Reading checks the path, opens it, checks that the
 * open file is the one it looked at, and only then reads and decodes. Decoding also checks how the
 * parts fit together, such as stop revisions against the catalog. The functions share no state, so
 * the order of concurrent saves is up to the callers.
 */
#include "core/plugins/plugin_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "common/record_json.h"
#include "common/transport_plugin_capability.h"
#include "core/plugins/plugin_file_trust.h"

namespace pelorvane::core {

const Error ErrPluginStateUnsafe = Error::New("transport plugin saved configuration is unsafe");
const Error ErrPluginStateUnreadable = Error::New("transport plugin saved configuration cannot be read");
const Error ErrPluginStateInvalid = Error::New("invalid transport plugin saved configuration");
const Error ErrPluginStatePreferenceInvalid = Error::New("invalid local transport plugin preference");
const Error ErrPluginStateStopHistory = Error::New("invalid transport plugin stop history");
const Error ErrPluginStateDirUnsafe = Error::New("transport plugin state directory is unsafe");
const Error ErrPluginStateLimits = Error::New("transport plugin saved configuration exceeds limits");
const Error ErrPluginStateNotSaved = Error::New("transport plugin state cannot be saved");

namespace {

namespace fs = std::filesystem;

bool sameEntry(const platform::TrustEntryStatus& a, const platform::TrustEntryStatus& b) {
  return a.device == b.device && a.inode == b.inode;
}

// An empty fault function means that no step is made to fail.
Status step(const PluginStateFault& fault, std::string_view name) {
  if (!fault) return Ok();
  return fault(name);
}

}  // namespace

Result<std::string> EncodeTransportPluginSavedState(const TransportPluginSavedState& state) {
  if (state.local_enabled.size() > kMaxTransportPluginStateEntries ||
      state.last_stop.size() > kMaxTransportPluginStateEntries)
    return Fail(ErrPluginStateLimits);
  // The text is put together by hand to fix the order of the keys. The two maps iterate in sorted
  // order, so equal maps give equal text.
  std::string out = "{\"server\":";
  AppendJsonString(out, state.server);
  if (state.catalog) {
    auto cat = common::EncodeJson(*state.catalog);
    if (!cat) return Fail(cat.error());
    out += ",\"catalog\":";
    out += *cat;
  }
  out += ",\"local_enabled\":{";
  bool first = true;
  for (const auto& [id, on] : state.local_enabled) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, id);
    out += on ? ":true" : ":false";
  }
  out += "},\"last_stop\":{";
  first = true;
  for (const auto& [id, rev] : state.last_stop) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, id);
    out += ':';
    out += std::to_string(rev);
  }
  out += "}}";
  // Checked on the finished text because the catalog's share is known only after encoding. The
  // decoder has the same limit, so text that passes here is not refused there for its length.
  if (out.size() > kMaxTransportPluginStateBytes) return Fail(ErrPluginStateLimits);
  return out;
}

Result<TransportPluginSavedState> DecodeTransportPluginSavedState(std::string_view bytes) {
  if (bytes.size() > kMaxTransportPluginStateBytes) return Fail(ErrPluginStateInvalid);
  JsonParseOptions opts;
  opts.maxBytes = kMaxTransportPluginStateBytes;
  auto v = ParseJson(bytes, opts);
  if (!v || !v->is_object()) return Fail(ErrPluginStateInvalid);
  TransportPluginSavedState st;
  // A null value counts as an absent key, here and for the other three keys.
  if (auto it = v->find("server"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return Fail(ErrPluginStateInvalid);
    st.server = it->get<std::string>();
  }
  if (auto it = v->find("catalog"); it != v->end() && !it->is_null()) {
    if (!it->is_object()) return Fail(ErrPluginStateInvalid);
    common::TransportPluginCatalog cat;
    if (!common::DecodeJson(*it, cat, true) || !cat.Validate()) return Fail(ErrPluginStateInvalid);
    st.catalog = std::move(cat);
  }
  if (auto it = v->find("local_enabled"); it != v->end() && !it->is_null()) {
    if (!it->is_object() || it->size() > kMaxTransportPluginStateEntries) return Fail(ErrPluginStateInvalid);
    for (const auto& [k, val] : it->items()) {
      if (!val.is_boolean()) return Fail(ErrPluginStateInvalid);
      st.local_enabled[k] = val.get<bool>();
    }
  }
  if (auto it = v->find("last_stop"); it != v->end() && !it->is_null()) {
    if (!it->is_object() || it->size() > kMaxTransportPluginStateEntries) return Fail(ErrPluginStateInvalid);
    for (const auto& [k, val] : it->items()) {
      // nlohmann stores parsed integers without a sign as unsigned, so -1 and 1.5 are both refused
      // here.
      if (!val.is_number_unsigned()) return Fail(ErrPluginStateInvalid);
      st.last_stop[k] = val.get<uint64_t>();
    }
  }
  for (const auto& [id, on] : st.local_enabled)
    if (!common::ValidTransportPluginID(id)) return Fail(ErrPluginStatePreferenceInvalid);
  for (const auto& [id, rev] : st.last_stop) {
    // A stop cannot be newer than the catalog: with catalog revision 7, rev 7 passes and 8 fails.
    // Without a catalog any entry fails, so last_stop must then be empty.
    if (!common::ValidTransportPluginID(id) || !st.catalog || rev > st.catalog->revision)
      return Fail(ErrPluginStateStopHistory);
  }
  return st;
}

Result<std::optional<TransportPluginSavedState>> ReadTransportPluginSavedState(platform::FileTrust& trust,
                                                                              const fs::path& path) {
  auto before = trust.LinkStatus(path);
  if (!before) return Fail(ErrPluginStateUnsafe);
  if (!before->exists) return std::optional<TransportPluginSavedState>{};
  if (before->symlink || !before->regular || before->size > kMaxTransportPluginStateBytes)
    return Fail(ErrPluginStateUnsafe);
  if (!validatePluginPath(trust, path)) return Fail(ErrPluginStateUnsafe);
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the place of the regular file since
  // the check above.
  auto fd = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(ErrPluginStateUnreadable);
  auto opened = trust.DescriptorStatus(fd->get());
  // before describes what the name led to and opened the file now held. Comparing them catches a
  // file that was swapped between the two calls, and from here on only the descriptor is used.
  if (!opened || !opened->regular || !sameEntry(*before, *opened) || opened->size > kMaxTransportPluginStateBytes)
    return Fail(ErrPluginStateUnsafe);
  std::string bytes;
  // One byte more than allowed is asked for, so a file that has grown past the limit since the
  // status call shows up as too long and is not decoded as cut-off text.
  const size_t limit = kMaxTransportPluginStateBytes + 1;
  bytes.resize(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd->get(), bytes.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrPluginStateInvalid);
    if (n == 0) break;
    got += size_t(n);
  }
  if (got > kMaxTransportPluginStateBytes) return Fail(ErrPluginStateInvalid);
  bytes.resize(got);
  auto st = DecodeTransportPluginSavedState(bytes);
  if (!st) return Fail(st.error());
  return std::optional<TransportPluginSavedState>(std::move(*st));
}

Status WriteTransportPluginSavedState(platform::FileTrust& trust, const fs::path& path,
                                      const TransportPluginSavedState& state, const PluginStateFault& fault) {
  const fs::path dir = path.parent_path();
  if (!ensurePluginDirectory(trust, dir)) return Fail(ErrPluginStateDirUnsafe);
  auto text = EncodeTransportPluginSavedState(state);
  if (!text) return Fail(text.error());

  auto suffix = RandomBytes(8);
  if (!suffix) return Fail(ErrPluginStateNotSaved);
  // The temporary file must be in the same directory as the target, because rename cannot cross
  // file systems.
  const fs::path temp = dir / (std::string(kTransportPluginStateTempPrefix) + HexEncode(ByteView(*suffix)));
  if (!step(fault, "create")) return Fail(ErrPluginStateNotSaved);
  auto fd = OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return Fail(ErrPluginStateNotSaved);
  bool renamed = false;
  // Removes the temporary file on each early return below. It is set up only after the exclusive
  // create has succeeded, so a file that already had this name is not deleted, and it reads
  // renamed by reference to see the outcome.
  struct RemoveTemp {
    const fs::path& p;
    const bool& done;
    ~RemoveTemp() {
      if (!done) ::unlink(p.c_str());
    }
  } cleanup{temp, renamed};

  if (!step(fault, "write")) return Fail(ErrPluginStateNotSaved);
  size_t off = 0;
  while (off < text->size()) {
    ssize_t n = ::write(fd->get(), text->data() + off, text->size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure; otherwise the loop could spin for ever.
    if (n <= 0) return Fail(ErrPluginStateNotSaved);
    off += size_t(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!step(fault, "sync") || ::fsync(fd->get()) != 0) return Fail(ErrPluginStateNotSaved);
  // Closed by hand so that an error reported only at close still stops the rename.
  if (!fd->Close()) return Fail(ErrPluginStateNotSaved);
  if (!step(fault, "rename") || ::rename(temp.c_str(), path.c_str()) != 0) return Fail(ErrPluginStateNotSaved);
  // From here the temporary name is gone and cleanup has nothing to remove. The result of the
  // directory sync is dropped because the new file is already in place.
  renamed = true;
  (void)SyncDir(dir);
  return Ok();
}

}  // namespace pelorvane::core
