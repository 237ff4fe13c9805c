// The checkpointed receive of an offline file: every chunk is kept with its
// digest in a private checkpoint first, so that an interrupted receive
// fetches only what is missing or damaged; the file is assembled in a merge
// file on the destination volume, verified whole, and published under a free
// name without ever replacing an existing file.
//
// Private names (in the private folder, reached only beneath it): the
// checkpoint hex K + ".part", the merge file M = checkpoint + ".merge" and
// its links O = M + ".owned" and P = M + ".publishing". On another volume the
// merge file is ".pelorvane-offline-<digits>.tmp" in the destination folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "offline/chunk_reader.h"
#include "offline/grant.h"

namespace pelorvane::offline {

// Chunk index (from 0) -> its bytes and digest text (Reader::ChunkAt).
using ChunkFetcher = std::function<Result<Chunk>(const Context& ctx, int64_t index)>;
// Bytes assembled so far; an error ends the receive with it.
using ReceiveProgress = std::function<Status(int64_t bytes)>;
// Moves source to target without replacing an existing file; fails with an
// error that errors::Is(ErrExist) when the target exists.
using InstallFunc = std::function<Status(const std::filesystem::path& source, const std::filesystem::path& target)>;

// Receives file into destDir (both folders absolute, created when missing)
// and returns the path of the received file. Errors: ErrLocalStorage,
// ErrContentMismatch, and the fetcher's, progress's and ctx's unchanged.
Result<std::filesystem::path> Receive(const Context& ctx, const File& file, const std::filesystem::path& destDir,
                                      const std::filesystem::path& privateDir, const ChunkFetcher& fetch,
                                      const ReceiveProgress& progress, const InstallFunc& install);
// The same with the shared-room chunk size, in privateDir's "rooms".
Result<std::filesystem::path> ReceiveRoom(const Context& ctx, const File& file, const std::filesystem::path& destDir,
                                          const std::filesystem::path& privateDir, const ChunkFetcher& fetch,
                                          const ReceiveProgress& progress, const InstallFunc& install);

// Removes the checkpoint and private merge files of a file that will not be
// resumed, when that can be done safely (privateDir as the receive used it:
// with "rooms" for shared-room files). Does nothing while a receive of it
// runs.
void Retire(const std::filesystem::path& privateDir, std::string_view id, std::string_view digest);

}  // namespace pelorvane::offline
