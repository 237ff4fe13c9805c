// pv-test-plugin: one end of a plugin wire on standard input and output, the
// way a plugin program carries the wire between two clients.
//
//   pv-test-plugin --wire-peer=server --file=DEST --size=N [--resume=OFFSET]
//       ServerProbe, then ReceiveFile into DEST from OFFSET.
//   pv-test-plugin --wire-peer=client --file=SOURCE --size=N
//       ClientProbe, then SendFile of SOURCE.
//   Identity: --session= --nonce= --task= --offer= (test defaults otherwise).
//   --handoff allows the sender to hand the rest of the file to another
//   path; a receive that was handed off ends with status 0.
//
// PELORVANE_TEST_FAKE_TRANSPORT_CLI_DISCONNECT=N ends the program abruptly
// once N bytes moved through the stream (read and written together).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/pluginwire/fd_stream.h"
#include "core/pluginwire/plugin_wire.h"
#include "support/test_plugin/test_plugin_identity.h"

using namespace pelorvane;
using namespace pelorvane::core::pluginwire;

namespace {

// Cuts the program after a number of bytes.
class CuttingConn : public TransportPluginConn {
 public:
  CuttingConn(std::unique_ptr<TransportPluginConn> inner, uint64_t limit) : inner_(std::move(inner)), left_(limit) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return count(inner_->Read(buf.first(clip(buf.size())))); }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    return count(inner_->Write(buf.first(clip(buf.size()))));
  }
  Status Close() override { return inner_->Close(); }

 private:
  size_t clip(size_t n) const { return size_t(std::min<uint64_t>(n, left_)); }
  Result<size_t> count(Result<size_t> r) {
    if (r) left_ -= std::min<uint64_t>(*r, left_);
    if (left_ == 0) ::_exit(3);
    return r;
  }
  std::unique_ptr<TransportPluginConn> inner_;
  uint64_t left_;
};

int fail(std::string_view what, const Error& e) {
  std::fprintf(stderr, "pv-test-plugin: %.*s: %s\n", int(what.size()), what.data(), e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string role, file;
  int64_t size = -1, resume = 0;
  bool handoff = false;
  TransportPluginIdentity id = testing::TestPluginIdentity(0);
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view key, std::string& out) {
      if (!a.starts_with(key)) return false;
      out = std::string(a.substr(key.size()));
      return true;
    };
    std::string v;
    if (a == "--handoff") {
      handoff = true;
      continue;
    }
    if (value("--wire-peer=", role) || value("--file=", file) || value("--session=", id.session_id) ||
        value("--nonce=", id.nonce) || value("--task=", id.task_id) || value("--offer=", id.offer_id)) {
      continue;
    }
    if (value("--size=", v)) {
      size = std::strtoll(v.c_str(), nullptr, 10);
    } else if (value("--resume=", v)) {
      resume = std::strtoll(v.c_str(), nullptr, 10);
    } else {
      std::fprintf(stderr, "pv-test-plugin: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if ((role != "server" && role != "client") || file.empty() || size < 0) {
    std::fprintf(stderr, "usage: pv-test-plugin --wire-peer=server|client --file=PATH --size=N [--resume=N]\n");
    return 2;
  }
  id.file_size = size;

  auto fd = FdConn::Open(UniqueFd(::dup(0)), UniqueFd(::dup(1)));
  if (!fd) return fail("stream", fd.error());
  std::unique_ptr<TransportPluginConn> conn = std::move(*fd);
  if (const char* cut = std::getenv("PELORVANE_TEST_FAKE_TRANSPORT_CLI_DISCONNECT"); cut && *cut) {
    conn = std::make_unique<CuttingConn>(std::move(conn), std::strtoull(cut, nullptr, 10));
  }
  TransportPluginWire wire(std::move(conn));
  if (handoff) wire.EnableHandoff();
  const Context ctx = Context::Background();

  if (role == "server") {
    UniqueFd out(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!out) return fail("open destination", Error(file));
    if (auto st = wire.ServerProbe(ctx, id); !st) return fail("server probe", st.error());
    FdFile dest(out.get());
    if (auto st = wire.ReceiveFile(ctx, dest, size, resume); !st) {
      if (!errors::Is(st.error(), ErrTransportFileHandedOff)) return fail("receive", st.error());
      std::fprintf(stderr, "pv-test-plugin: handed off\n");
    }
  } else {
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail("open source", Error(file));
    if (auto rtt = wire.ClientProbe(ctx, id); !rtt) return fail("client probe", rtt.error());
    FdFile source(in.get());
    if (auto st = wire.SendFile(ctx, source, size); !st) return fail("send", st.error());
  }
  wire.Close();
  return 0;
}
