// Small secret files of the current user: read only from a real folder and a
// real file that the user owns (never through a link), and created once by
// whoever links first, so concurrent creators in several processes all end
// with the same file.
#pragma once

#include <cstddef>
#include <filesystem>

#include "base/crypto.h"
#include "base/error.h"

namespace pelorvane::platform {

// The folder or the file is a link, not a plain folder or regular file,
// belongs to another user, or was replaced while it was opened.
extern const Error ErrNotPrivateFile;  // "not a private file of this user"

// Reads path whole. A missing folder or file ends in ErrNotExist; an empty
// file or one over maxBytes in ErrFileTooLarge; other system errors are
// returned as they are.
Result<SecretBytes> ReadPrivateFile(const std::filesystem::path& path, size_t maxBytes);

// Creates path holding bytes unless it exists: the folder and missing parents
// with 0700, then a ".install-<random>" file in it (0600, flushed) that is
// hard-linked to path and always removed. A path another creator linked first
// is no error (its file is kept). A link in place of the folder is refused
// with ErrNotPrivateFile.
Status CreatePrivateFileOnce(const std::filesystem::path& path, ByteView bytes);

}  // namespace pelorvane::platform
