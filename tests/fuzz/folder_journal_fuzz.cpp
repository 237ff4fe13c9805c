// A pending_installs row through the rule recovery reads it by. No crash; a
// row that passes names its path, is a live file with a 64-character digest
// of at most 16 GiB, and writes back to a row that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "folder/store/scanner.h"
#include "folder/sync/install_journal.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::folder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxPendingInstallJSON + 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parsePendingIdentity(text);
  auto f = decodePendingInstall("a.txt", text);
  if (!f) {
    FUZZ_CHECK(errors::Is(f.error(), errInvalidPendingInstall));
    return 0;
  }
  FUZZ_CHECK(f->RelPath == "a.txt" && f->Type == 0 && !f->IsDeleted);
  FUZZ_CHECK(f->SHA256.size() == 64 && f->Size <= kMaxIndexedFileSize);
  auto id = parsePendingIdentity(text);
  auto again = encodePendingInstall(*f, id ? &*id : nullptr);
  FUZZ_CHECK(again.has_value());
  auto back = decodePendingInstall("a.txt", *again);
  FUZZ_CHECK(back.has_value() && *back == *f);
  return 0;
}
