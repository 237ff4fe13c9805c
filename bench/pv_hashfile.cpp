// pv-hashfile: prints the MD5 and SHA-256 of a file and how long it took.
//   pv-hashfile [--md5 | --sha256] <file>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/crypto.h"

int main(int argc, char** argv) {
  using namespace pelorvane;
  // Each flag switches the other digest off, so giving both leaves neither and ends in the usage
  // message.
  FileHashOptions o{.md5 = true, .sha256 = true};
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--md5") == 0) {
      o.sha256 = false;
    } else if (std::strcmp(argv[i], "--sha256") == 0) {
      o.md5 = false;
    } else if (!path && argv[i][0] != '-') {
      path = argv[i];
    } else {
      // An unknown option or a second path clears path, which leads to the usage text. A name
      // starting with a dash needs a prefix such as ./ to be accepted.
      path = nullptr;
      break;
    }
  }
  if (!path || (!o.md5 && !o.sha256)) {
    std::fprintf(stderr, "usage: pv-hashfile [--md5 | --sha256] <file>\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto r = HashFile(path, o);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "pv-hashfile: %s\n", r.error().Message().c_str());
    return 1;
  }
  if (o.md5) std::printf("md5     %s\n", r->md5_hex.c_str());
  if (o.sha256) std::printf("sha256  %s\n", r->sha256_hex.c_str());
  std::printf("size    %llu bytes\n", static_cast<unsigned long long>(r->size));
  // 512 MiB in 2 s prints 256.0 MiB/s; a zero time prints 0.0 instead of dividing by it.
  std::printf("time    %.3f s (%.1f MiB/s)\n", secs, secs > 0 ? r->size / secs / (1 << 20) : 0.0);
  return 0;
}
