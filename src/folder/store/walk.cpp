// The walk of a synced folder: iterative, one descriptor per open level,
// entries of each directory in byte order, links never entered.
#include <fcntl.h>

#include <algorithm>

#include "folder/store/basic_filesystem.h"
#include "folder/store/filesystem_guard.h"
#include "folder/store/store_internal.h"

namespace pelorvane::folder {

using namespace store_internal;

namespace {

constexpr size_t kMaxRelPath = 4096;
constexpr char kDirectoryEntry[] = "/.directory-entry";

struct level {
  UniqueFd dir;  // O_PATH
  std::string rel;
  std::vector<std::string> names;
  size_t next = 0;
};

// The names are read once, when the level opens, so entries added later are not seen. expected is
// null for the root, which has no earlier status to be compared with.
Result<level> openLevel(const filesystemGuard& g, int parent, const std::string& name, const std::string& rel,
                        const platform::EntryStatus* expected) {
  const std::string shown = g.display(rel.empty() ? "." : rel);
  auto fd = platform::OpenAt(parent, name, O_PATH | O_DIRECTORY, 0, shown);
  if (!fd) return Fail(mapped(fd.error()));
  if (expected != nullptr) {
    // The directory opened must be the entry that was reported.
    auto st = platform::StatDescriptor(fd->get(), shown);
    if (!st || !st->SameFile(*expected)) return Fail(errLinkOrReplaced);
  }
  auto entries = platform::ReadDirAt(fd->get(), shown);
  if (!entries) return Fail(mapped(entries.error()));
  level l;
  l.dir = std::move(*fd);
  l.rel = rel;
  l.names.reserve(entries->size());
  for (auto& e : *entries) l.names.push_back(std::move(e.name));
  // The order holds within one directory, not over whole paths: with a directory a holding b
  // beside a file a.txt, Walk visits a, a/b, a.txt, although a.txt sorts before a/b as a string.
  std::sort(l.names.begin(), l.names.end());
  return l;
}

FileMetadata metadataOf(const std::string& rel, const platform::EntryStatus& st) {
  FileMetadata m;
  m.RelPath = rel;
  m.IsDir = st.IsDirectory();
  m.IsSymlnk = st.IsSymlink();
  m.Size = st.size;
  m.ModTime = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(st.mtimeNs)));
  m.Mode = modeWord(st);
  return m;
}

}  // namespace

Status BasicFilesystem::Walk(const WalkFunc& visit) const {
  auto gn = guard(".", false);
  if (!gn) return Fail(gn.error());
  const filesystemGuard& g = gn->first;
  std::vector<level> stack;
  {
    auto top = openLevel(g, g.parentFd(), ".", "", nullptr);
    if (!top) return Fail(top.error());
    stack.push_back(std::move(*top));
  }
  while (!stack.empty()) {
    // cur is good only until the stack is pushed or popped, since push_back may move the levels;
    // each round fetches it again.
    level& cur = stack.back();
    if (cur.next >= cur.names.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before any check, so every continue below goes on to the next name.
    const std::string name = cur.names[cur.next++];
    std::string rel = cur.rel.empty() ? name : cur.rel + "/" + name;
    // A path of exactly 4096 bytes passes; one of 4097 ends the walk with an error instead of
    // being left out silently.
    if (rel.size() > kMaxRelPath) {
      return Failf("folder: walk: path below {} longer than {} bytes", quote(cur.rel), kMaxRelPath);
    }
    auto st = platform::LstatAt(cur.dir.get(), name, g.display(rel));
    if (!st) {
      // Removed since its directory was listed: it is simply not here.
      if (errors::Is(st.error(), ErrNotExist)) continue;
      return Fail(mapped(st.error()));
    }
    const FileMetadata meta = metadataOf(rel, *st);
    // SkipDir on a directory keeps it from being opened; other errors from visit end the walk and
    // are returned unchanged.
    if (auto r = visit(rel, meta); !r) {
      if (!errors::Is(r.error(), SkipDir)) return r;
      // On a file: the rest of its directory.
      if (!meta.IsDir) cur.next = cur.names.size();
      continue;
    }
    if (!meta.IsDir) continue;
    // Passing the status just read ties the two calls together: a directory replaced in between
    // ends the walk, while one deleted in between is passed over.
    auto child = openLevel(g, cur.dir.get(), name, rel, &*st);
    if (!child) {
      if (errors::Is(child.error(), ErrNotExist)) continue;
      return Fail(child.error());
    }
    stack.push_back(std::move(*child));
  }
  return Ok();
}

Result<std::vector<platform::DirEntryName>> BasicFilesystem::readDir(std::string_view rel) const {
  // The added last name makes rel itself the parent: for a/b the guard gets a/b/.directory-entry,
  // and parentFd then stands for a/b.
  auto gn = guard(std::string(rel) + kDirectoryEntry, false);
  if (!gn) return Fail(gn.error());
  const filesystemGuard& g = gn->first;
  auto entries = platform::ReadDirAt(g.parentFd(), g.display(g.parentRel()));
  if (!entries) return Fail(mapped(entries.error()));
  return entries;
}

}  // namespace pelorvane::folder
