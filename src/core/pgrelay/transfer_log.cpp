#include "core/pgrelay/transfer_log.h"

#include <unistd.h>

#include <ctime>

namespace pelorvane::core {

void StdErrLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line += text;
  if (line.back() != '\n') line += '\n';
  for (size_t off = 0; off < line.size();) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

}  // namespace pelorvane::core
