// The wire across a process boundary: pv-test-plugin runs the other end on
// its standard input and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "base/crypto.h"
#include "core/pluginwire/fd_stream.h"
#include "core/pluginwire/plugin_wire.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_plugin/test_plugin_identity.h"
#include "wire_fixture.h"

namespace pelorvane::core::pluginwire {
namespace {

// Sends real files between a wire in this process and a child program at the other end of a socket
// pair. A test starts a Child, takes its wire, runs the probe, moves the file, and then reaps the
// child before it compares file digests, so that the child has finished by then. Two tests stop a
// send part-way and carry the last committed offset to a second child, which is told to resume
// there on the same destination file. The fixture holds the paths, the file size and the child's
// log, which is added to many failure messages.
constexpr int64_t MiB = 1048576;

// A started pv-test-plugin, killed and reaped if the test leaves early.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& log, const std::vector<std::string>& env = {}) {
    auto [mine, theirs] = SocketPair();
    std::vector<std::string> argv{std::string(PV_BINARY_DIR) + "/tests/support/pv-test-plugin"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The parent's copy of theirs is closed right after the spawn. While it stayed open, the
    // child's exit would not show as end of stream on mine.
    pid_ = testing::SpawnOnStdio(argv, theirs, log, env);
    ::close(theirs);
    EXPECT_GT(pid_, 0);
    fd_ = mine;
  }
  // After Wait() pid_ is -1, so a child that was already reaped gets no signal; its number could
  // belong to another process by then.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  // The wire over the parent's end (taken once).
  std::unique_ptr<TransportPluginWire> Wire() {
    int fd = fd_;
    // A second call would hand -1 to ConnOver, not a descriptor that the first wire is using.
    fd_ = -1;
    return std::make_unique<TransportPluginWire>(ConnOver(fd));
  }
  // The exit status, or -1.
  int Wait() {
    int status = 0;
    // A signal can interrupt waitpid before the child ends, so EINTR means try again.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A child ended by a signal gives -1, which matches neither the 0 nor the 3 that the tests
    // expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// The seed is fixed, so the content is the same on each run. Data goes out in 64 KiB blocks and
// the last one is cut to what is left.
void WriteRandomFile(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(11);
  std::vector<uint64_t> block(65536 / 8);
  for (int64_t left = size; left > 0;) {
    for (auto& x : block) x = rng();
    const int64_t n = std::min<int64_t>(left, 65536);
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

std::string FileDigest(const std::string& path) {
  auto d = Sha256File(path);
  EXPECT_TRUE(d.has_value());
  // Two unreadable files would compare equal as empty strings, but the EXPECT above has failed the
  // test by then.
  return d ? *d : "";
}

class PluginProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = (dir_.path() / "source.bin").string();
    dest_ = (dir_.path() / "dest.bin").string();
    log_ = (dir_.path() / "child.log").string();
    WriteRandomFile(src_, kSize);
  }
  std::string Log() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A second child receives from committed on; the file ends up whole.
  void SendTheRestThroughANewChild(FdFile& source, int64_t committed) {
    Child child({"--wire-peer=server", "--file=" + dest_, sizeArg_, "--resume=" + std::to_string(committed)}, log_);
    auto wire = child.Wire();
    ASSERT_TRUE(wire->ClientProbe(Context(), testing::TestPluginIdentity(kSize)).has_value());
    std::vector<int64_t> acks;
    auto st = wire->SendFile(Context(), source, kSize, [&](int64_t v) -> Status {
      acks.push_back(v);
      return Ok();
    });
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(child.Wait(), 0) << Log();
    ASSERT_FALSE(acks.empty());
    // The sender's callback first gets the offset the receiver resumes at, before a new chunk is
    // committed, so this shows that the send began at the carried offset.
    EXPECT_EQ(acks.front(), committed);
    EXPECT_EQ(FileDigest(dest_), FileDigest(src_));
  }
  static constexpr int64_t kSize = 64 * MiB;
  testing::TempDir dir_;
  std::string src_, dest_, log_;
  const std::string sizeArg_ = "--size=" + std::to_string(kSize);
};

TEST_F(PluginProcess, SixtyFourMiBBothWays) {
  {
    Child child({"--wire-peer=server", "--file=" + dest_, sizeArg_}, log_);
    auto wire = child.Wire();
    ASSERT_TRUE(wire->ClientProbe(Context(), testing::TestPluginIdentity(kSize)).has_value());
    EXPECT_TRUE(wire->ChunkProgress());
    UniqueFd in(::open(src_.c_str(), O_RDONLY | O_CLOEXEC));
    FdFile source(in.get());
    auto st = wire->SendFile(Context(), source, kSize);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(child.Wait(), 0) << Log();
    EXPECT_EQ(FileDigest(dest_), FileDigest(src_));
  }
  {
    const std::string back = (dir_.path() / "back.bin").string();
    // The roles are swapped here: the child is the client and sends src_, while this process
    // answers the probe and receives from offset 0.
    Child child({"--wire-peer=client", "--file=" + src_, sizeArg_}, log_);
    auto wire = child.Wire();
    ASSERT_TRUE(wire->ServerProbe(Context(), testing::TestPluginIdentity(kSize)).has_value());
    UniqueFd out(::open(back.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    FdFile dest(out.get());
    auto st = wire->ReceiveFile(Context(), dest, kSize, 0);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(child.Wait(), 0) << Log();
    EXPECT_EQ(FileDigest(back), FileDigest(src_));
  }
}

// A receiver cut mid-file; a second one resumes at the last commit.
TEST_F(PluginProcess, CutReceiverResumesAtTheLastCommit) {
  // Opened outside the inner block because the send to the second child reads from the same
  // source.
  UniqueFd in(::open(src_.c_str(), O_RDONLY | O_CLOEXEC));
  FdFile source(in.get());
  int64_t committed = 0;
  {
    Child child({"--wire-peer=server", "--file=" + dest_, sizeArg_}, log_,
                {"PELORVANE_TEST_FAKE_TRANSPORT_CLI_DISCONNECT=" + std::to_string(21 * MiB + 4321)});
    auto wire = child.Wire();
    ASSERT_TRUE(wire->ClientProbe(Context(), testing::TestPluginIdentity(kSize)).has_value());
    auto st = wire->SendFile(Context(), source, kSize, [&](int64_t v) -> Status {
      committed = v;
      return Ok();
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(child.Wait(), 3) << Log();
  }
  EXPECT_GT(committed, 0);
  EXPECT_LT(committed, 22 * MiB);
  // Together the three bounds leave 2, 4 and so on up to 20 MiB: some chunk was committed, and the
  // one the cut fell in was not.
  EXPECT_EQ(committed % (2 * MiB), 0);
  SendTheRestThroughANewChild(source, committed);
}

// Window 4 by the hello; the sender hands off at its third commit (the
// chunks on the way are committed first) and a second child takes the rest.
TEST_F(PluginProcess, HandOffAtTheThirdCommitAndTheRestThroughASecondChild) {
  UniqueFd in(::open(src_.c_str(), O_RDONLY | O_CLOEXEC));
  FdFile source(in.get());
  int64_t committed = 0;
  {
    Child child({"--wire-peer=server", "--handoff", "--file=" + dest_, sizeArg_}, log_);
    auto wire = child.Wire();
    wire->EnableHandoff();
    ASSERT_TRUE(wire->ClientProbe(Context(), testing::TestPluginIdentity(kSize)).has_value());
    EXPECT_EQ(wire->WindowChunks(), 4);
    int commits = 0;
    auto st = wire->SendFile(Context(), source, kSize, [&](int64_t v) -> Status {
      committed = v;
      // The first callback carries the resume offset 0, which v > 0 keeps out of the count. The
      // commits at 2, 4 and 6 MiB then count 1, 2, 3, and the third asks for the hand-off. Later
      // commits count past 3 and return Ok.
      return v > 0 && ++commits == 3 ? Fail(ErrTransportFileHandedOff) : Ok();
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errors::Is(st.error(), ErrTransportFileHandedOff)) << st.error().Message();
    // A hand-off leaves the wire open, so it is closed here before the wait for the child.
    wire->Close();
    EXPECT_EQ(child.Wait(), 0) << Log();
    EXPECT_NE(Log().find("handed off"), std::string::npos) << Log();
  }
  EXPECT_GE(committed, 6 * MiB);
  // The request comes at 6 MiB, when at most three more chunks of the window of 4 can be on the
  // way: 6 + 3 * 2 = 12 MiB.
  EXPECT_LE(committed, 12 * MiB);
  EXPECT_EQ(committed % (2 * MiB), 0);
  SendTheRestThroughANewChild(source, committed);
}

}  // namespace
}  // namespace pelorvane::core::pluginwire
