// Reading a file in two steps, so that one process (root) opens it and
// reads it later with fewer rights.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace pelorvane {

// Opens a regular file for reading as ReadFileBounded does (a link is
// ErrIsSymlink, anything not a regular file ErrNotRegular, a FIFO never
// blocks) and reads nothing.
Result<UniqueFd> OpenRegularForRead(const std::filesystem::path& path);
// Reads the whole file behind fd from its start, at most maxBytes
// (ErrFileTooLarge past it); path names it in errors.
Result<std::string> ReadOpenFileBounded(int fd, const std::filesystem::path& path, size_t maxBytes);

}  // namespace pelorvane
