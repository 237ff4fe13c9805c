#include "base/diag_log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include <fmt/format.h>

namespace pelorvane {

void DiagnosticLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  const std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", t.tm_year + 1900,
                                      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, line);
  for (size_t off = 0; off < out.size();) {
    ssize_t w = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (w <= 0) break;
    off += size_t(w);
  }
}

}  // namespace pelorvane
