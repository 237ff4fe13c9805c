// The plugin archive reader on outside bytes: the bytes are an archive
// unpacked into a fresh folder, and an entry name. No crash, nothing
// written outside the folder, only plain files and folders with private
// modes inside it, and every written name a safe one.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/plugins/plugin_installer.h"
#include "fuzz_check.h"
#include "fuzz_work_folder.h"

using namespace pelorvane;
using namespace pelorvane::core;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (safePluginArchivePath(bytes)) {
    FUZZ_CHECK(!bytes.empty() && bytes.front() != '/' && bytes.back() != '/');
    FUZZ_CHECK(bytes.find("//") == std::string_view::npos);
    FUZZ_CHECK(bytes.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos);
    FUZZ_CHECK(fs::path(std::string(bytes)).lexically_normal() == fs::path(std::string(bytes)));
  }

  const fs::path work = FuzzWorkFolder("pv_fuzz_archive_");
  const fs::path archive = work / "package.zip";
  const fs::path target = work / "unpacked";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  fs::remove_all(target);
  FUZZ_CHECK(::mkdir(target.c_str(), 0700) == 0);
  (void)extractTransportPlugin(Context::Background(), archive, target, 1 << 20);

  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    struct stat st{};
    FUZZ_CHECK(::lstat(e.path().c_str(), &st) == 0);
    FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    FUZZ_CHECK((st.st_mode & 07777) == (S_ISDIR(st.st_mode) ? 0700u : 0600u));
    FUZZ_CHECK(safePluginArchivePath(fs::relative(e.path(), target).string()));
    if (S_ISREG(st.st_mode)) total += uint64_t(st.st_size);
  }
  FUZZ_CHECK(total <= (1u << 20));
  // Only the archive and the folder in the work folder.
  size_t beside = 0;
  for (const auto& e : fs::directory_iterator(work)) {
    (void)e;
    ++beside;
  }
  FUZZ_CHECK(beside == 2);
  fs::remove_all(target);
  return 0;
}
