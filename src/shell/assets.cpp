#include "shell/assets.h"

#include <algorithm>
#include <string>
#include <vector>

namespace pelorvane::shell {
namespace {

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

constexpr TypeEntry kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

const std::vector<Asset>& table() {
  static const std::vector<Asset> assets = [] {
    std::vector<Asset> v;
    v.reserve(internal::kEmbeddedFileCount);
    for (size_t i = 0; i < internal::kEmbeddedFileCount; ++i) {
      const auto& f = internal::kEmbeddedFiles[i];
      v.push_back(Asset{f.path, ContentTypeFor(f.path), std::string_view(f.data, f.size)});
    }
    std::sort(v.begin(), v.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
    return v;
  }();
  return assets;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = lower(name.substr(dot));
    for (const auto& t : kTypes) {
      if (t.ext == ext) return t.type;
    }
  }
  return "application/octet-stream";
}

const Asset* FindAsset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const auto& v = table();
  auto it = std::lower_bound(v.begin(), v.end(), path, [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == v.end() || it->path != path) return nullptr;
  return &*it;
}

std::span<const Asset> EmbeddedAssets() { return table(); }

}  // namespace pelorvane::shell
