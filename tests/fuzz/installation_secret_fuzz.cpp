// Installation secret files as read from disk: whatever a file holds, the
// reader (with the unprotect step) gives 32 bytes or a refusal, the same
// from the bytes and from the file; protected input opens back to itself.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "auth/installation_secret.h"
#include "fuzz_check.h"
#include "platform/protected_data.h"

using namespace pelorvane;
using namespace pelorvane::auth;

namespace {

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    char tmpl[] = "/tmp/pv-fuzz-secret-XXXXXX";
    if (char* d = ::mkdtemp(tmpl)) dir = d;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  static const platform::DataProtection protection(scratch.dir / "keys" / "user.key");
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto fromBytes = OpenInstallationSecret(in, protection);
  if (fromBytes) FUZZ_CHECK(fromBytes->size() == kInstallationSecretSize);

  const std::filesystem::path file = scratch.dir / "secrets" / "s.key";
  std::filesystem::create_directories(file.parent_path());
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    auto fromFile = ReadInstallationSecret(file, protection);
    FUZZ_CHECK(fromFile.has_value() == fromBytes.has_value());
  }

  if (size <= 64) {
    auto blob = protection.Protect(in);
    FUZZ_CHECK(blob.has_value());
    auto back = OpenInstallationSecret(*blob, protection);
    FUZZ_CHECK(back.has_value() == (size == kInstallationSecretSize));
    if (back) FUZZ_CHECK(back->view().str() == in);
  }
  return 0;
}
