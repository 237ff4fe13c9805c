// Arbitrary relative paths against a fixture tree with links inside and
// outside the root, a FIFO and a folder outside: every accepted path
// resolves beneath the root, what opens is a file inside it, every refusal
// is an error, never a crash or a hang.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "folder/store/basic_filesystem.h"
#include "fuzz_check.h"

using namespace pelorvane;
namespace fs = std::filesystem;

namespace {

struct fixture {
  std::string base;
  std::string root;
  std::shared_ptr<folder::BasicFilesystem> files;
  std::set<std::pair<uint64_t, uint64_t>> inside;  // regular files under the root
};

std::string gBase;

void removeFixture() {
  std::error_code ec;
  if (!gBase.empty()) fs::remove_all(gBase, ec);
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

fixture* makeFixture() {
  char dir[] = "/tmp/pv_rooted_path_XXXXXX";
  FUZZ_CHECK(::mkdtemp(dir) != nullptr);
  auto* f = new fixture;
  f->base = dir;
  gBase = f->base;
  std::atexit(removeFixture);
  const fs::path root = f->base + "/root";
  write(f->base + "/outside/secret", "outside");
  write(root / "a", "a");
  write(root / "d" / "b", "b");
  write(root / "d" / "e" / "c", "c");
  write(root / "C:x", "colon");
  fs::create_symlink("a", root / "l");
  fs::create_symlink("d", root / "dl");
  fs::create_symlink("../outside", root / "out");
  fs::create_symlink("../outside/secret", root / "sec");
  fs::create_symlink("/", root / "abs");
  FUZZ_CHECK(::mkfifo((root / "p").c_str(), 0644) == 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      f->inside.insert({uint64_t(st.st_dev), uint64_t(st.st_ino)});
    }
  }
  f->root = root.string();
  auto made = folder::NewBasicFilesystem(f->root);
  FUZZ_CHECK(made.has_value());
  f->files = *made;
  return f;
}

fixture& theFixture() {
  static fixture* f = makeFixture();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fixture& fx = theFixture();
  const std::string rel(reinterpret_cast<const char*>(data), size);
  auto a = fx.files->abs(rel);
  if (a) {
    FUZZ_CHECK(*a == fx.root || a->starts_with(fx.root + "/"));
    FUZZ_CHECK(a->find("/../") == std::string::npos && !a->ends_with("/.."));
    FUZZ_CHECK(a->find('\0') == std::string::npos);
  } else {
    FUZZ_CHECK(!a.error().Message().empty());
  }
  auto st = fx.files->Stat(rel);
  FUZZ_CHECK(st.has_value() || !st.error().Message().empty());
  FUZZ_CHECK(!st.has_value() || a.has_value());
  auto f = fx.files->Open(rel);
  if (f) {
    FUZZ_CHECK(a.has_value());
    auto s = f->Stat();
    FUZZ_CHECK(s.has_value());
    FUZZ_CHECK(fx.inside.count({s->device, s->inode}) == 1);
  } else {
    FUZZ_CHECK(!f.error().Message().empty());
  }
  auto listed = fx.files->readDir(rel);
  FUZZ_CHECK(listed.has_value() || !listed.error().Message().empty());
  return 0;
}
