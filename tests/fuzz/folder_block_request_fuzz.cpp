// A peer's block request against a fixture folder: decoded, checked and
// served by a real engine into an in-memory relay. No crash; a request that
// decodes writes back to the same; whatever is served is one block of the
// block size rule at a block boundary, and a request costs at most one
// whole-file check (the first of a file version) and its own range.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

#include "base/crypto.h"
#include "folder/store/blocks.h"
#include "folder/sync/engine.h"
#include "folder_payload_fuzz.h"
#include "fuzz_check.h"
#include "fuzz_work_folder.h"

using namespace pelorvane;
using namespace pelorvane::folder;

namespace {

// Keeps each upload in memory so the target can compare the served bytes with the file's own. The
// target reads rows without taking mu_, so uploads must be finished by the time handleBlockRequest
// returns.
class memoryRelay : public ChunkRelay {
 public:
  Status UploadBlock(const std::string& group, const std::string& name, int64_t index, ByteView data) override {
    std::lock_guard l(mu_);
    // The view does not own its bytes, so they are copied. A second upload under the same group
    // and name replaces the first, so rows.size() counts distinct keys, not calls.
    rows[group + "." + name] = {index, Bytes(data.data(), data.data() + data.size())};
    return Ok();
  }
  std::mutex mu_;
  std::map<std::string, std::pair<int64_t, Bytes>> rows;
};

// Records replies instead of delivering them. Each input gets a fresh one, so sent holds the
// answers to that input alone.
class keepTransport : public Transport {
 public:
  Status Close() override { return Ok(); }
  Chan<EnvelopeRef>& Recv() override { return in_; }
  Status Send(const Context&, const MessageEnvelope* env) override {
    sent.push_back(*env);
    return Ok();
  }
  std::vector<MessageEnvelope> sent;

 private:
  Chan<EnvelopeRef> in_{1};
};

// files maps each relative path to the content written to disk, and served blocks are judged
// against it without reading the disk again.
struct fixture {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<memoryRelay> relay = std::make_shared<memoryRelay>();
  std::map<std::string, std::string> files;
};

// Built on the first input that decodes, then kept for the whole run and never freed. Engine state
// therefore carries over, and what one input reads from disk can depend on earlier ones.
fixture& room() {
  static fixture* f = [] {
    auto* fx = new fixture;
    const auto dir = FuzzWorkFolder("pv-fuzz-block-request-");
    std::filesystem::create_directories(dir / "root/d");
    fx->files = {{"a.txt", "small file\n"}, {"d/big.bin", std::string(300 * 1024, 'b')}, {"empty", ""}};
    auto db = OpenLocalDB(Context(), (dir / "folder.db").string());
    FUZZ_CHECK(db.has_value());
    for (const auto& [rel, body] : fx->files) {
      // The temporary stream closes at the end of this statement, so the whole body is written
      // before its row is inserted.
      std::ofstream(dir / "root" / rel, std::ios::binary) << body;
      auto lease = (*db)->DB().Acquire(Context());
      FUZZ_CHECK(lease.has_value());
      // Size and digest come from the same body as the file, so row and disk agree. The names go
      // into the SQL text unescaped, which works because they are fixed literals without quotes;
      // they are also already lower case, so one value fills both path columns.
      auto st = (*lease)->Exec(
          Context(), fmt::format("INSERT INTO local_files (room_id, device_id, rel_path, rel_path_lower, type, sha256, "
                                 "size, mtime, version_vector, is_deleted) VALUES ('room', 'self', '{}', '{}', 0, "
                                 "'{}', {}, 7, '[]', 0)",
                                 rel, rel, Sha256Hex(ByteView(body)), body.size()));
      FUZZ_CHECK(st.has_value());
    }
    EngineConfig cfg;
    cfg.RoomID = "room";
    cfg.LocalPath = (dir / "root").string();
    cfg.SelfDeviceID = "dev-a";
    cfg.LocalDB = std::move(*db);
    auto relay = fx->relay;
    cfg.RelayProvider = [relay] { return relay; };
    auto e = NewEngine(cfg);
    FUZZ_CHECK(e.has_value());
    fx->engine = *e;
    return fx;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The extra byte lets a text just over the bound reach the decoder.
  if (size > kMaxBlockMessageBytes + 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RequestPayload req;
  if (!decodeRoundTrip(text, req)) return 0;

  fixture& fx = room();
  MessageEnvelope env;
  env.ProtocolVer = kProtocolVersion;
  env.Type = std::string(kTypeRequest);
  env.RoomID = "room";
  env.FromDevice = "dev-b";
  env.ToDevice = "dev-a";
  // The engine gets the peer's original text, not the re-encoded form, so it does its own decoding
  // of the same bytes.
  env.Payload = std::string(text);
  keepTransport t;
  // The relay is shared by all inputs, so rows left by the last one must go before the counts
  // below mean anything. The byte counter is cumulative too, hence the difference.
  fx.relay->rows.clear();
  const uint64_t before = fx.engine->servedBytesRead();
  auto st = fx.engine->handleBlockRequest(Context::Background(), t, env, "dev-b");
  const uint64_t read = fx.engine->servedBytesRead() - before;
  if (!st) {
    FUZZ_CHECK(t.sent.empty() && fx.relay->rows.empty());
    return 0;
  }
  FUZZ_CHECK(t.sent.size() == 1);
  ResponsePayload resp;
  FUZZ_CHECK(DecodePayload(&t.sent[0], &resp).has_value());
  FUZZ_CHECK(resp.RequestID == req.RequestID && resp.RoomID == "room");
  auto file = fx.files.find(req.RelPath);
  // An unknown path counts as size 0, which limits its reads to one block of the size chosen for
  // an empty file.
  const int64_t fileSize = file == fx.files.end() ? 0 : int64_t(file->second.size());
  const int64_t blockSize = blockSizeForFile(fileSize);
  FUZZ_CHECK(read <= uint64_t(fileSize + blockSize));
  // A refusal can also arrive as a successful call with an error in the reply; it must then name
  // no chunk group and upload nothing.
  if (!resp.Error.empty()) {
    FUZZ_CHECK(resp.ChunksGroupKey.empty() && fx.relay->rows.empty());
    return 0;
  }
  FUZZ_CHECK(file != fx.files.end());
  FUZZ_CHECK(resp.ChunksGroupKey == RequestedBlockGroupKey("dev-a", "dev-b", req));
  // Checked before the substr below, where a negative offset would turn into a huge position.
  FUZZ_CHECK(req.BlockOffset >= 0 && req.BlockOffset % blockSize == 0 && req.BlockSize <= blockSize);
  FUZZ_CHECK(fx.relay->rows.size() == 1);
  const auto& [index, bytes] = fx.relay->rows.begin()->second;
  FUZZ_CHECK(index == req.BlockIndex);
  // substr stops at the end of the file, so a short last block is expected short: a.txt has 11
  // bytes, and a served request for 100 bytes at offset 0 must yield those 11. An offset past the
  // end throws, which ends the run as a failure.
  const std::string want = file->second.substr(size_t(req.BlockOffset), size_t(req.BlockSize));
  FUZZ_CHECK(std::string(bytes.begin(), bytes.end()) == want);
  return 0;
}
