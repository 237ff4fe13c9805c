/*
 * Turns key=value text into desktop settings and back, and puts the result on disk. On load, the
 * text is applied line by line over default settings and then passed through a finishing step,
 * which also runs when nothing could be read. On save, the values are checked and formatted in
 * memory before the file system is touched, then swapped in by two renames. Loading and saving are
 * tied together by the ".old" companion: the save parks the previous file there, and the load
 * moves it back if the save stopped in between.
 */
#include "config/conf_ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/utf8.h"

namespace pelorvane::config {

namespace fs = std::filesystem;

const Error ErrConfValueBreaksLine = Error::New("value would break the conf.ini line format");

namespace {

const char* boolText(bool v) { return v ? "true" : "false"; }

// Applies one pair to s; a key that matches no branch changes nothing. Relay numbers and flags are
// parsed with the value already held as the fallback, while the disclosure and opt-in flags fall
// back to false, so a doubtful line cannot keep an earlier consent.
void applyLine(DesktopSettings& s, std::string_view key, std::string_view value,
               const DeviceNameNormalizer& normalizeName) {
  RelayContributionSettings& r = s.relay;
  if (key == "storage_path") {
    // An empty value keeps what the base already had, so "storage_path=" does not clear the path.
    // The relay window keys below differ: there an empty value is stored.
    if (!value.empty()) s.storagePath = std::string(value);
  } else if (key == "env") {
    if (!value.empty()) s.env = std::string(value);
  } else if (key == "server_host") {
    if (!value.empty()) s.serverHost = std::string(value);
  } else if (key == "relay_can_relay") {
    r.CanRelay = ParseConfigBool(value, r.CanRelay);
  } else if (key == "relay_share_bandwidth") {
    r.ShareBandwidth = ParseConfigBool(value, r.ShareBandwidth);
  } else if (key == "relay_max_slots") {
    r.MaxSlots = ParseConfigInt(value, r.MaxSlots);
  } else if (key == "relay_always_relay") {
    r.AlwaysRelay = ParseConfigBool(value, r.AlwaysRelay);
  } else if (key == "relay_window_start") {
    r.WindowStart = std::string(value);
  } else if (key == "relay_window_end") {
    r.WindowEnd = std::string(value);
  } else if (key == "relay_idle_bandwidth_mbps") {
    r.IdleBandwidthMbps = ParseConfigInt(value, r.IdleBandwidthMbps);
  } else if (key == "relay_active_bandwidth_mbps") {
    r.ActiveBandwidthMbps = ParseConfigInt(value, r.ActiveBandwidthMbps);
  } else if (key == "relay_disclosure_shown") {
    s.relayDisclosureShown = ParseConfigBool(value, false);
  } else if (key == "relay_explicit_opt_in") {
    s.relayExplicitOptIn = ParseConfigBool(value, false);
  } else if (key == "device_display_name") {
    // Calling an empty std::function would throw, so without a normaliser the name line is
    // dropped.
    if (!normalizeName) return;
    if (auto n = normalizeName(value, kDeviceDisplayNameMaxChars)) s.deviceDisplayName = std::move(*n);
  } else if (key == "device_display_name_source") {
    if (value == "local" || value == "account") s.deviceDisplayNameSource = std::string(value);
  }
}

Status checkValue(std::string_view key, std::string_view value) {
  // The explicit length 3 matters: built from a plain literal, the view would stop at the NUL and
  // never search for it. An env value of "a", line feed, "server_host=b" would otherwise come back
  // as two settings.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Fail(Error(fmt::format("conf.ini {}: value holds a line break", key), ErrConfValueBreaksLine));
  }
  return Ok();
}

Status writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    // write may accept only part of the data. If 4 of 10 bytes are taken, the view moves on by 4
    // and the next round offers the remaining 6; an interrupted call is repeated with the view
    // unchanged.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::error_code defaultRename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

DesktopSettings ApplyConfIniText(std::string_view text, DesktopSettings base,
                                 const DeviceNameNormalizer& normalizeName) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // On a last line without a line feed nl is npos, and substr then takes the whole rest.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = utf8::TrimSpace(line);
    // '#' starts a comment only at the front of a line; after a value it belongs to the value.
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first '=', so a value may hold more of them: "storage_path=/a=b" gives "/a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    applyLine(base, utf8::TrimSpace(line.substr(0, eq)), utf8::TrimSpace(line.substr(eq + 1)), normalizeName);
  }
  return base;
}

DesktopSettings FinishLoadedSettings(DesktopSettings s) {
  if (!s.relayExplicitOptIn) {
    s.relay.CanRelay = false;
    s.relay.ShareBandwidth = false;
  }
  s.relay = NormalizeRelayContributionSettings(std::move(s.relay));
  return s;
}

LoadedConfIni LoadConfIni(const fs::path& path, const DeviceNameNormalizer& normalizeName) {
  LoadedConfIni out;
  auto text = ReadFileBounded(path, kMaxConfIniBytes);
  if (!text && errors::Is(text.error(), ErrNotExist)) {
    // A save interrupted between its two renames leaves only "<path>.old".
    fs::path old = OldCompanion(path);
    // The second look at path guards against a file that has appeared since the read failed, which
    // the rename would replace.
    if (IsRegularFile(old) && !Exists(path)) {
      if (Rename(old, path)) {
        out.recoveredOld = true;
        // If the move back failed, text still holds the "does not exist" error, and the load ends
        // with defaults and no readError.
        text = ReadFileBounded(path, kMaxConfIniBytes);
      }
    }
  }
  DesktopSettings s;
  if (text) {
    out.fileRead = true;
    s = ApplyConfIniText(*text, std::move(s), normalizeName);
  } else if (!errors::Is(text.error(), ErrNotExist)) {
    out.readError = text.error();
  }
  out.settings = FinishLoadedSettings(std::move(s));
  return out;
}

Result<std::string> FormatConfIni(const DesktopSettings& s) {
  std::string env(utf8::TrimSpace(s.env));
  std::string host(utf8::TrimSpace(s.serverHost));
  const RelayContributionSettings& r = s.relay;
  std::string name = s.deviceDisplayName.value_or("");
  std::string source = s.deviceDisplayNameSource.value_or("");
  // The pairs are views into s and the local strings above, so those strings must outlive this
  // array.
  const std::pair<std::string_view, std::string_view> checked[] = {
      {"storage_path", s.storagePath}, {"env", env},           {"server_host", host},
      {"relay_window_start", r.WindowStart}, {"relay_window_end", r.WindowEnd},
      {"device_display_name", name},   {"device_display_name_source", source},
  };
  for (const auto& [k, v] : checked) {
    if (auto st = checkValue(k, v); !st) return Fail(st.error());
  }
  std::string out;
  out += fmt::format("storage_path={}\n", s.storagePath);
  if (!env.empty()) out += fmt::format("env={}\n", env);
  if (!host.empty()) out += fmt::format("server_host={}\n", host);
  out += fmt::format("relay_can_relay={}\n", boolText(r.CanRelay));
  out += fmt::format("relay_share_bandwidth={}\n", boolText(r.ShareBandwidth));
  out += fmt::format("relay_max_slots={}\n", r.MaxSlots);
  out += fmt::format("relay_always_relay={}\n", boolText(r.AlwaysRelay));
  out += fmt::format("relay_window_start={}\n", r.WindowStart);
  out += fmt::format("relay_window_end={}\n", r.WindowEnd);
  out += fmt::format("relay_idle_bandwidth_mbps={}\n", r.IdleBandwidthMbps);
  out += fmt::format("relay_active_bandwidth_mbps={}\n", r.ActiveBandwidthMbps);
  out += fmt::format("relay_disclosure_shown={}\n", boolText(s.relayDisclosureShown));
  out += fmt::format("relay_explicit_opt_in={}\n", boolText(s.relayExplicitOptIn));
  out += fmt::format("device_display_name={}\n", name);
  out += fmt::format("device_display_name_source={}\n", source);
  return out;
}

Status ReplaceAppConfigAtomically(const fs::path& path, std::string_view content, const RenameFunc& renameHook) {
  // The conditional yields a temporary copy, which binding to a const reference keeps alive until
  // the function returns.
  const RenameFunc& rename = renameHook ? renameHook : RenameFunc(defaultRename);
  auto renameStatus = [&](const fs::path& from, const fs::path& to) -> Status {
    if (std::error_code ec = rename(from, to)) return Fail(PathError("rename", from, ec.value()));
    return Ok();
  };
  fs::path dir = path.parent_path();
  // A bare "conf.ini" has an empty parent path. The temporary file has to be in the target's own
  // folder, because rename does not work across file systems.
  if (dir.empty()) dir = ".";
  if (auto st = MkdirAll(dir, 0755); !st) return st;
  // Only a file is replaced; a folder in its place would be moved aside.
  if (auto kind = LstatKind(path); !kind) {
    return Fail(kind.error());
  } else if (*kind == FileKind::Directory || *kind == FileKind::Other) {
    return Fail(Error(fmt::format("replace {}: not a regular file", path.string()), ErrNotRegular));
  }

  // Temporary file ".conf-<random>.tmp" beside the target.
  fs::path tmp;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    auto rnd = RandomBytes(8);
    if (!rnd) return Fail(rnd.error());
    tmp = dir / (".conf-" + HexEncode(*rnd) + ".tmp");
    // O_EXCL makes creation fail if the name is taken, so an existing file is never opened and
    // overwritten.
    auto f = OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (f) {
      fd = std::move(*f);
      break;
    }
    // Only a name collision is retried. Counting from 0, the ninth collision ends the loop.
    if (!errors::Is(f.error(), ErrExist) || attempt >= 8) return Fail(f.error());
  }
  // Removes the temporary file on each return below. After a successful swap the name is already
  // gone, and the ignored result covers that.
  struct RemoveTmp {
    fs::path p;
    ~RemoveTmp() { (void)RemoveFile(p); }
  } cleanup{tmp};

  // fchmod sets the exact mode, whereas the mode given at creation is narrowed by the umask.
  if (::fchmod(fd.get(), 0644) != 0) return Fail(PathError("chmod", tmp, errno));
  if (auto st = writeAll(fd.get(), content, tmp); !st) return st;
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", tmp, errno));
  // Closed explicitly so that a close error stops the save while the previous file is still in
  // place.
  if (auto st = fd.Close(); !st) return st;

  fs::path old = OldCompanion(path);
  (void)RemoveFile(old);
  bool movedOld = false;
  if (Exists(path)) {
    // From here until the next rename succeeds, path does not exist; this is the gap LoadConfIni
    // recovers from.
    if (auto st = renameStatus(path, old); !st) return st;
    movedOld = true;
  }
  if (auto st = renameStatus(tmp, path); !st) {
    // The caller gets the error of the failed swap; a failure of this move back is not reported.
    if (movedOld) (void)renameStatus(old, path);
    return st;
  }
  // The new content is already in place, so a failed clean-up does not turn the save into an
  // error.
  if (movedOld) (void)RemoveFile(old);
  (void)SyncDir(dir);
  return Ok();
}

Status SaveConfIni(const fs::path& path, const DesktopSettings& s, const RenameFunc& rename) {
  auto content = FormatConfIni(s);
  if (!content) return Fail(Error::Wrap(content.error(), "persist desktop config"));
  if (auto st = ReplaceAppConfigAtomically(path, *content, rename); !st) {
    return Fail(Error::Wrap(st.error(), "persist desktop config"));
  }
  return Ok();
}

fs::path ConfIniPath(const fs::path* installConfPath, const fs::path& fallbackDir) {
  if (installConfPath) return *installConfPath;
  return fallbackDir / kConfName;
}

}  // namespace pelorvane::config
