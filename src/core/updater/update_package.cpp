/*
 * Sorts the entries of an update package into the client program, the window modules beside it and
 * an optional service payload, without extracting anything. ReadPackageLayout walks the archive
 * once, checks payload entries as it meets them, and settles the client and its modules only after
 * the walk, when all names are known. Results refer to entries by their index in the archive.
 * ResolveExecutableEntry builds on that layout, so a package with a broken payload fails there
 * too.
 */
#include "core/updater/update_package.h"

#include <set>

#include "core/installroot/manifest.h"
#include "core/installroot/paths.h"

namespace pelorvane::core::updater {

namespace {

namespace ir = core::installroot;

// key is the lower-case name that entries are matched by, and written is the spelling handed on
// for the file. They differ for readme.txt, which becomes README.txt.
struct PayloadName {
  std::string_view key;
  std::string_view written;
  bool required;
};
constexpr PayloadName kPayloadNames[] = {
    {"pelorvane-service.exe", "pelorvane-service.exe", true},
    {"install-windows-service.ps1", "install-windows-service.ps1", true},
    {"uninstall-windows-service.ps1", "uninstall-windows-service.ps1", true},
    {"config.template.yaml", "config.template.yaml", true},
    {"prod-relay-install.bat", "prod-relay-install.bat", false},
    {"prod-relay-uninstall.bat", "prod-relay-uninstall.bat", false},
    {"readme.txt", "README.txt", false},
};

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string normalisedName(std::string_view name) {
  std::string n(name);
  for (char& c : n)
    if (c == '\\') c = '/';
  if (n.starts_with("./")) n.erase(0, 2);
  return n;
}

std::string_view folderOf(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// A selected entry must be a regular file within the bounds with a name
// that stays in its folder.
Status checkSelected(const ZipEntryInfo& e, std::string_view safeName) {
  if (e.special || !SafeArchivePath(safeName)) return Fail(Error::Format("unsafe package entry: {}", e.name));
  if (e.size > kMaxPackageEntryBytes) return Fail(Error::Format("package entry exceeds size limit: {}", e.name));
  return Ok();
}

}  // namespace

// The slash put in front lets a folder at the archive's root match while "my.pelorvane/service/x"
// does not. ".pelorvane\Service\a" becomes "/.pelorvane/service/a" and matches.
bool IsServicePayloadName(std::string_view name) {
  const std::string m = "/" + lowerCopy(normalisedName(name));
  std::string_view v(m);
  if (v.ends_with('/')) v.remove_suffix(1);  // a folder entry
  return v.find("/.pelorvane/service/") != std::string_view::npos || v.ends_with("/.pelorvane/service");
}

std::optional<std::string_view> PayloadWrittenName(std::string_view lastElement) {
  const std::string key = lowerCopy(lastElement);
  for (const auto& p : kPayloadNames)
    if (p.key == key) return p.written;
  return std::nullopt;
}

Result<PackageLayout> ReadPackageLayout(const ZipReader& zip, std::string_view version) {
  // Checked before the reserve below, so the archive's own count cannot ask for unbounded memory.
  if (zip.Count() > kMaxPackageEntries) return Fail("package has too many entries");
  const std::string exact = ir::ClientEntryPath(version);
  PackageLayout out;
  std::optional<PackageFile> byName;
  std::vector<ZipEntryInfo> entries;
  entries.reserve(size_t(zip.Count()));
  std::set<std::string> seenPayload;
  for (uint64_t i = 0; i < zip.Count(); ++i) {
    auto e = zip.Entry(i);
    if (!e) return Fail(e.error());
    entries.push_back(*e);
    if (IsServicePayloadName(e->name)) {
      out.hasPayload = true;
      if (e->folder) continue;
      const std::string norm = normalisedName(e->name);
      const std::string last = lowerCopy(ArchiveBaseName(norm));
      auto written = PayloadWrittenName(last);
      if (!written) return Fail(Error::Format("unexpected service payload entry: {}", last));
      // Duplicates are judged by the lower-cased last element alone, so README.txt and readme.txt
      // clash even when they lie in different service folders.
      if (!seenPayload.insert(last).second) return Fail(Error::Format("duplicate service payload entry: {}", last));
      if (e->special || !SafeArchivePath(norm)) return Fail(Error::Format("unsafe service payload entry: {}", last));
      if (e->size > kMaxPackageEntryBytes)
        return Fail(Error::Format("package entry exceeds size limit: {}", e->name));
      out.payload.push_back({i, std::string(*written)});
      continue;
    }
    if (e->folder) continue;
    // The exact path for this version wins wherever it stands in the archive. The first entry with
    // the client's file name, in any case and folder, is only the fallback.
    if (!out.client && e->name == exact) out.client = PackageFile{i, std::string(ir::kClientExeName)};
    if (!byName && lowerCopy(ArchiveBaseName(e->name)) == lowerCopy(ir::kClientExeName))
      byName = PackageFile{i, std::string(ir::kClientExeName)};
  }
  // A bare service folder entry sets hasPayload as well, so a package with an empty service folder
  // is refused as incomplete.
  if (out.hasPayload) {
    for (const auto& p : kPayloadNames)
      if (p.required && !seenPayload.count(std::string(p.key)))
        return Fail(Error::Format("incomplete service payload: {} missing", p.key));
  }
  if (!out.client) out.client = byName;
  if (out.client) {
    // Each entry was pushed in archive order, folders included, so an archive index is also an
    // index into entries.
    const ZipEntryInfo& c = entries[size_t(out.client->index)];
    if (auto st = checkSelected(c, c.name); !st) return Fail(st.error());
    const std::string_view dir = folderOf(c.name);
    // Modules are taken only from the client's own folder, the first match for each name. A module
    // that is not there is no error.
    for (std::string_view module : kWindowModuleNames) {
      for (uint64_t i = 0; i < entries.size(); ++i) {
        const ZipEntryInfo& e = entries[size_t(i)];
        if (e.folder || folderOf(e.name) != dir || lowerCopy(ArchiveBaseName(e.name)) != module) continue;
        if (IsServicePayloadName(e.name)) continue;
        if (auto st = checkSelected(e, e.name); !st) return Fail(st.error());
        out.modules.push_back({i, std::string(module)});
        break;
      }
    }
  }
  return out;
}

// Falls back, when no entry has the client's name, to the first regular entry whose path contains
// "pelorvane" and either ends in .exe or has no dot at all. That first candidate decides: if it
// fails checkSelected, the search ends with the error.
Result<uint64_t> ResolveExecutableEntry(const ZipReader& zip, std::string_view version) {
  auto layout = ReadPackageLayout(zip, version);
  if (!layout) return Fail(layout.error());
  if (layout->client) return layout->client->index;
  for (uint64_t i = 0; i < zip.Count(); ++i) {
    auto e = zip.Entry(i);
    if (!e) return Fail(e.error());
    if (e->folder || e->special || IsServicePayloadName(e->name)) continue;
    const std::string lower = lowerCopy(e->name);
    if (lower.find("pelorvane") == std::string::npos) continue;
    if (!lower.ends_with(".exe") && lower.find('.') != std::string::npos) continue;
    if (auto st = checkSelected(*e, e->name); !st) return Fail(st.error());
    return i;
  }
  return Fail("zip package has no executable payload");
}

}  // namespace pelorvane::core::updater
