// The page files compiled into the program: the front-end build when it
// exists, else the built-in minimal page; the bridge module is always at
// "/__pv/bridge.js".
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace pelorvane::shell {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/app.js"
  std::string_view contentType;
  std::string_view data;
};

// The embedded file for a request path ("/" and "" mean "/index.html");
// nullptr when there is none. The query and fragment are not part of path.
const Asset* FindAsset(std::string_view path);
std::span<const Asset> EmbeddedAssets();

// Content type by file extension ("application/octet-stream" when unknown).
std::string_view ContentTypeFor(std::string_view path);

namespace internal {
// Filled by the generated table.
struct EmbeddedFile {
  const char* path;
  const char* data;
  size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;
}  // namespace internal

}  // namespace pelorvane::shell
