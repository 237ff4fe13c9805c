// The update package reader on outside bytes: the bytes are a package whose
// client entry and service payload are selected and whose payload is
// unpacked. No crash; a selected entry is a regular file of a safe name
// within the bound; the service folder holds only payload names and
// "payload-version"; nothing else is written beside it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "base/zip_archive.h"
#include "core/updater/apply.h"
#include "core/updater/update_package.h"
#include "fuzz_check.h"
#include "fuzz_work_folder.h"

using namespace pelorvane;
using namespace pelorvane::core::updater;
namespace fs = std::filesystem;

namespace {

void checkSelected(const ZipReader& zip, uint64_t index) {
  auto e = zip.Entry(index);
  FUZZ_CHECK(e.has_value());
  FUZZ_CHECK(!e->folder && !e->special && e->size <= kMaxPackageEntryBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path work = FuzzWorkFolder("pv_fuzz_update_package_");
  const fs::path package = work / "upgrade_2.12.0.pkg";
  const fs::path service = work / "root" / "service";
  {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  fs::remove_all(work / "root");

  if (auto zip = ZipReader::Open(package)) {
    if (auto layout = ReadPackageLayout(**zip, "2.12.0")) {
      if (layout->client) {
        checkSelected(**zip, layout->client->index);
        FUZZ_CHECK(SafeArchivePath((*zip)->Entry(layout->client->index)->name));
      }
      for (const auto& m : layout->modules) checkSelected(**zip, m.index);
      std::set<std::string> names;
      for (const auto& p : layout->payload) {
        checkSelected(**zip, p.index);
        FUZZ_CHECK(PayloadWrittenName(p.name).has_value());
        FUZZ_CHECK(names.insert(p.name).second);
      }
      FUZZ_CHECK(layout->payload.empty() || layout->hasPayload);
    }
    if (auto index = ResolveExecutableEntry(**zip, "2.12.0")) checkSelected(**zip, *index);
  }
  (void)PackageClientDigest(package, "2.12.0");

  const bool extracted = bool(extractServicePayload(package, service, "2.12.0"));
  if (fs::exists(service)) {
    FUZZ_CHECK(extracted);
    for (const auto& e : fs::directory_iterator(service)) {
      struct stat st{};
      FUZZ_CHECK(::lstat(e.path().c_str(), &st) == 0);
      FUZZ_CHECK(S_ISREG(st.st_mode));
      const std::string name = e.path().filename().string();
      FUZZ_CHECK(name == "payload-version" || PayloadWrittenName(name).has_value());
    }
  }
  // Beside the service folder: nothing (no ".service.next-*" or ".old").
  if (fs::exists(work / "root"))
    for (const auto& e : fs::directory_iterator(work / "root")) FUZZ_CHECK(e.path() == service);
  return 0;
}
