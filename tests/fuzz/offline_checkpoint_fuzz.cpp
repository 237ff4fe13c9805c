// The checkpoint reader over an arbitrary file: the record scan with a small
// chunk size, then a real receive over a checkpoint of these bytes (with the
// right header in front when the first byte is odd). A damaged header is
// refused and left untouched; anything else gives the whole, verified file,
// fetching only what the checkpoint does not hold intact.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "fuzz_check.h"
#include "offline/checkpoint.h"
#include "offline/receive.h"

using namespace pelorvane;
namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const fs::path& workDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("pv_fuzz_offline_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const std::string content = "offline fuzz content, a little more than one record of data";
  offline::File file{"fuzz_1", "file.bin", static_cast<int64_t>(content.size()), Sha256Hex(content)};
  const offline::CheckpointKey key = offline::checkpointKey(file.ID, file.SHA256);

  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && (data[0] & 1)) bytes = std::string(reinterpret_cast<const char*>(key.header.data()), 53) + bytes;

  // The scan over a memory file.
  int mfd = ::memfd_create("checkpoint", MFD_CLOEXEC);
  FUZZ_CHECK(mfd >= 0);
  FUZZ_CHECK(::write(mfd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  auto scan = offline::scanCheckpoint(mfd, key.header, 200, 16);
  FUZZ_CHECK(scan.has_value());
  FUZZ_CHECK(scan->usable >= 0 && scan->usable <= 13);
  ::close(mfd);

  // A receive over a checkpoint of these bytes.
  const fs::path priv = workDir() / "private", dest = workDir() / "dest";
  fs::remove_all(priv);
  fs::remove_all(dest);
  fs::create_directories(priv);
  const fs::path ck = priv / key.name;
  { std::ofstream(ck, std::ios::binary) << bytes; }
  int fetches = 0;
  auto got = offline::Receive(
      Context::Background(), file, dest, priv,
      [&](const Context&, int64_t i) -> Result<offline::Chunk> {
        fetches++;
        FUZZ_CHECK(i == 0);
        offline::Chunk c;
        c.data.assign(content.begin(), content.end());
        c.digest = Sha256Hex(content);
        return c;
      },
      [](int64_t) { return Ok(); },
      [](const fs::path& from, const fs::path& to) -> Status {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
          return Fail(PathError("rename", to, errno));
        return Ok();
      });
  const bool headerOK = bytes.size() < 53 ? std::memcmp(bytes.data(), key.header.data(), bytes.size()) == 0
                                          : std::memcmp(bytes.data(), key.header.data(), 53) == 0;
  if (!headerOK) {
    FUZZ_CHECK(!got.has_value());
    FUZZ_CHECK(errors::Is(got.error(), offline::ErrLocalStorage));
    FUZZ_CHECK(readAll(ck) == bytes);
    FUZZ_CHECK(fetches == 0);
  } else {
    FUZZ_CHECK(got.has_value());
    FUZZ_CHECK(readAll(*got) == content);
    FUZZ_CHECK(!fs::exists(ck));
    FUZZ_CHECK(fetches <= 1);
  }
  return 0;
}
