// 1 GiB over a plugin wire on a socketpair, received twice on the same disk
// in the same run: into a plain file without callbacks, and into the
// receiver's temporary file with a flush and a saved checkpoint at every
// commit, as a plugin download runs. Prints both rates and their ratio.
//
//   pv_plugin_file_bench [folder on the disk to measure] [MiB]
// The files go in a new folder of their own inside the one named, removed
// at the end; nothing else in it is touched.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "app/plugins/plugin_file_store.h"
#include "base/files.h"
#include "core/pluginwire/fd_stream.h"
#include "core/pluginwire/plugin_wire.h"
#include "core/resume/resume_state.h"

using namespace pelorvane;
using namespace pelorvane::core::pluginwire;
namespace fs = std::filesystem;

namespace {

// A deterministic source: one random MiB repeated, each copy with its index.
class PatternSource : public TransportPluginSource {
 public:
  explicit PatternSource(int64_t size) : size_(size), block_(1 << 20) {
    std::mt19937_64 rng(3);
    for (size_t i = 0; i < block_.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(block_.data() + i, &v, 8);
    }
  }
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    size_t done = 0;
    while (done < buf.size() && offset + int64_t(done) < size_) {
      const int64_t at = offset + int64_t(done);
      const size_t in = size_t(at % int64_t(block_.size()));
      const size_t n = std::min({buf.size() - done, block_.size() - in, size_t(size_ - at)});
      std::memcpy(buf.data() + done, block_.data() + in, n);
      if (in == 0) {
        const uint64_t idx = uint64_t(at / int64_t(block_.size()));
        std::memcpy(buf.data() + done, &idx, std::min<size_t>(8, n));
      }
      done += n;
    }
    return done;
  }

 private:
  int64_t size_;
  std::vector<uint8_t> block_;
};

const TransportPluginIdentity kIdentity{"0123456789abcdef0123456789abcdef", std::string(64, 'a'), "bench", "bench", 0};

std::pair<std::unique_ptr<TransportPluginWire>, std::unique_ptr<TransportPluginWire>> wirePair(int64_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  auto a = FdConn::Open(UniqueFd(::dup(sv[0])), UniqueFd(sv[0]));
  auto b = FdConn::Open(UniqueFd(::dup(sv[1])), UniqueFd(sv[1]));
  if (!a || !b) std::abort();
  auto server = std::make_unique<TransportPluginWire>(std::move(*a));
  auto client = std::make_unique<TransportPluginWire>(std::move(*b));
  TransportPluginIdentity id = kIdentity;
  id.file_size = size;
  std::thread t([&] {
    if (!server->ServerProbe(Context(), id)) std::abort();
  });
  if (!client->ClientProbe(Context(), id)) std::abort();
  t.join();
  return {std::move(server), std::move(client)};
}

// Seconds for one receive; receive runs on this thread.
template <class Receive>
double timed(int64_t size, Receive receive) {
  auto [server, client] = wirePair(size);
  PatternSource src(size);
  Status sent;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread sender([&] { sent = client->SendFile(Context(), src, size); });
  Status got = receive(*server);
  sender.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!got || !sent) {
    std::fprintf(stderr, "transfer failed: %s %s\n", got ? "" : got.error().Message().c_str(),
                 sent ? "" : sent.error().Message().c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path parent = fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::current_path());
  const int64_t size = (argc > 2 ? std::atoll(argv[2]) : 1024) * 1048576;
  std::string tmpl = (parent / "pv_plugin_file_bench_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "cannot make a folder in %s: %s\n", parent.c_str(), std::strerror(errno));
    return 1;
  }
  const fs::path dir = tmpl;

  // A plain file, no callbacks.
  const fs::path plain = dir / "plain.bin";
  const double plainS = timed(size, [&](TransportPluginWire& w) -> Status {
    UniqueFd fd(::open(plain.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    FdFile f(fd.get());
    return w.ReceiveFile(Context(), f, size, 0);
  });
  fs::remove(plain);

  // The temporary file with a flush and a checkpoint at every commit.
  const fs::path temp = dir / "file.bin.tmp";
  auto store = app::LocalPluginFileStore();
  const double checkpointS = timed(size, [&](TransportPluginWire& w) -> Status {
    auto file = store->OpenTemp(temp);
    if (!file) return Fail(file.error());
    core::ResumeState s;
    s.task_id = "bench";
    s.group_key = "room";
    s.file_name = "file.bin";
    s.file_size = size;
    s.direction = "download";
    s.temp_path = temp.string();
    s.chunk_size = app::kPluginCheckpointChunk;
    s.transport = "Etcat";
    s.content_key = core::BuildContentKey("room", "file.bin", size, "", "download");
    int saves = 0;
    auto st = w.ReceiveFile(Context(), **file, size, 0, [&](int64_t offset) -> Status {
      if (auto f = (*file)->Sync(); !f) return f;
      s.bytes_done = offset;
      s.completed_chunks = app::PluginCheckpointChunks(offset, size);
      s.chunk_idx_done = int64_t(s.completed_chunks.size());
      saves++;
      return store->SaveCheckpoint(dir, s, nullptr);
    });
    (void)(*file)->Close();
    std::printf("checkpoints saved: %d\n", saves);
    return st;
  });

  const double mib = double(size) / 1048576.0;
  std::printf("plain file, no callbacks:        %.1f MiB/s (%.2f s)\n", mib / plainS, plainS);
  std::printf("flush + checkpoint every commit: %.1f MiB/s (%.2f s)\n", mib / checkpointS, checkpointS);
  std::printf("ratio: %.2f (goal at least 0.7)\n", plainS / checkpointS);
  fs::remove_all(dir);
  return 0;
}
