// A scratch folder for targets that read files: made once under the system's
// temporary folder and removed at exit (it outlives every static object).
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"

inline std::filesystem::path FuzzWorkFolder(std::string_view prefix) {
  static char work[4096];
  if (!work[0]) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    FUZZ_CHECK(tmpl.size() < sizeof(work) && ::mkdtemp(tmpl.data()) != nullptr);
    std::copy(tmpl.begin(), tmpl.end(), work);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(work), ec);
    });
  }
  return std::filesystem::path(work);
}
