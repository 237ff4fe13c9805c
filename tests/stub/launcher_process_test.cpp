// The built launcher (loopback settings, the test key) in a test
// installation, in a private network with the product server double on port
// 50010 (http) and the download host double on 443 (https); a stand-in
// client records how it was started.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "stub/launcher_fixture.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace pelorvane::stub {
namespace {

namespace fs = std::filesystem;
using namespace stub::test;
using testing::ListenMode;
using testing::PrivateNetwork;
using testing::TempDir;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& p, const std::string& s, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  ::chmod(p.c_str(), mode);
}

struct Record {
  std::vector<std::string> args;
  std::map<std::string, std::string> fields;
};

Record parseRecord(const std::string& text) {
  Record r;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "arg") {
      r.args.push_back(value);
    } else {
      r.fields[key] = value;
    }
  }
  return r;
}

const std::string kVersion = "1.4.0";
const std::string kPage = "\n\n请重试，或到官网下载完整安装包：\n";

// A package entry holds at most 256 MiB; a sanitizer build's client is
// larger. Its size is read, not the file: reading it all is slow there.
bool clientOverAnEntry() {
  std::error_code ec;
  const uintmax_t size = fs::file_size(PV_PACKAGED_CLIENT, ec);
  return !ec && size > (uintmax_t(256) << 20);
}

// The test launcher trusts the CA file at the path built into it. Each test
// binds its own server's CA over that path in a mount namespace of the
// calling thread (and of what it starts), so tests run side by side. False
// with the reason in *why where that cannot be done.
bool bindOwnCA(const fs::path& ca, std::string* why) {
  auto fail = [&](const std::string& what) {
    *why = what + ": " + std::strerror(errno);
    return false;
  };
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
  // The bind needs a file there; an existing one is left as it is.
  const int fd = ::open(PV_TEST_LAUNCHER_CA, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(std::string("open ") + PV_TEST_LAUNCHER_CA);
  ::close(fd);
  if (::mount(ca.c_str(), PV_TEST_LAUNCHER_CA, nullptr, MS_BIND, nullptr) != 0) return fail("bind the CA file");
  return true;
}

class LauncherProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    net = PrivateNetwork::Enter(&why);
    if (!net) GTEST_SKIP() << why;
    api = ProductServer::StartOn("127.0.0.1", 50010, ListenMode::Http, &why);
    ASSERT_TRUE(api) << why;
    dl = ProductServer::StartOn("127.0.0.1", 443, ListenMode::Https, &why);
    ASSERT_TRUE(dl) << why;
    fs::copy_file(dl->caFile(), dir / "launcher-ca.pem");
    ASSERT_TRUE(bindOwnCA(dir / "launcher-ca.pem", &why)) << why;
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("PV_STANDIN_RECORD", record().c_str(), 1);
    fs::create_directories(root());
    fs::copy_file(PV_TEST_LAUNCHER, root() / "Pelorvane");
    fs::copy_file(PV_TEST_LAUNCHER_REPAIR, root() / "pelorvane-repair");
    standin = readText(PV_STANDIN_CLIENT);
    pkg = clientPackage(kVersion, standin);
    digest = sha256Hex(pkg);
    pkgPath = versionedPath(kVersion, digest);
    serveManifest(manifestJSON({"stable", kVersion, "https://127.0.0.1" + pkgPath, digest}));
    servePackage(*dl, pkgPath, pkg);
  }
  void TearDown() override {
    dl.reset();
    api.reset();
    net.reset();
  }

  fs::path root() const { return dir / "install"; }
  fs::path record() const { return dir / "record.txt"; }
  fs::path downloads() const { return root() / ".pelorvane/runtime/upgrade/downloads"; }
  fs::path exe(const std::string& v) const { return root() / ".pelorvane/bin" / v / "Pelorvane-Client"; }
  void serveManifest(std::string body) { api->Respond("/api/upgrade/manifest", {200, std::move(body)}); }
  void installStandin(const std::string& v) {
    writeText(exe(v), standin, 0755);
    writeText(root() / ".pelorvane/manifest.json", "{\"current\":\"" + v + "\"}");
  }

  int run(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{(root() / "Pelorvane").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::remove(log());
    return testing::RunLogged(argv, log().string());
  }
  fs::path log() const { return dir / "launcher.log"; }
  // The client's upgrade state and logs, for a failure message.
  std::string upgradeTrace() const {
    std::string out = readText(root() / ".pelorvane/runtime/upgrade/state.json");
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir.path(), ec))
      if (e.is_regular_file() && e.path().extension() == ".log" && e.path() != log())
        out += "\n" + e.path().string() + ":\n" + readText(e.path()).substr(0, 4000);
    return out;
  }
  // The stand-in writes its record after the launcher has gone.
  std::optional<Record> started() {
    if (!testing::Eventually([&] { return fs::exists(record()); }, std::chrono::seconds(30))) return std::nullopt;
    return parseRecord(readText(record()));
  }
  std::string current() {
    auto text = readText(root() / ".pelorvane/manifest.json");
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_object() && j.contains("current") && j["current"].is_string() ? j["current"].get<std::string>() : "";
  }

  TempDir dir;
  std::unique_ptr<PrivateNetwork> net;
  std::unique_ptr<ProductServer> api, dl;
  std::string standin, pkg, digest, pkgPath;
};

TEST_F(LauncherProcess, FastLaunchHandsOnTheArgumentsUnchanged) {
  installStandin("1.2.3");
  const std::vector<std::string> args{"--flag", "two words", "pelorvane://join?room=a&b=1", ""};
  ASSERT_EQ(run(args), 0) << readText(log());
  auto r = started();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->args, args);
  EXPECT_EQ(r->fields["cwd"], fs::canonical(exe("1.2.3").parent_path()).string());
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(r->fields[fd], "/dev/null") << fd;
  EXPECT_EQ(r->fields["sid"], r->fields["pid"]);
  // No window, no request.
  EXPECT_EQ(readText(log()), "");
  EXPECT_TRUE(api->Requests().empty());
  EXPECT_TRUE(dl->Requests().empty());
}

TEST_F(LauncherProcess, BrokenInstallationsAreRepaired) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"no manifest", [] {}},
      {"broken current", [&] { writeText(root() / ".pelorvane/manifest.json", "{\"current\":\"v1.2\"}"); }},
      {"missing executable", [&] { writeText(root() / ".pelorvane/manifest.json", "{\"current\":\"1.2.3\"}"); }},
      {"empty executable",
       [&] {
         installStandin("1.2.3");
         writeText(exe("1.2.3"), "", 0755);
       }},
      {"linked executable",
       [&] {
         installStandin("1.2.3");
         fs::rename(exe("1.2.3"), exe("1.2.3").parent_path() / "real");
         fs::create_symlink("real", exe("1.2.3"));
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(root() / ".pelorvane");
    fs::remove(record());
    c.prepare();
    ASSERT_EQ(run({"--after-repair"}), 0) << c.name << "\n" << readText(log());
    auto r = started();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->args, std::vector<std::string>{"--after-repair"}) << c.name;
    EXPECT_EQ(r->fields["cwd"], fs::canonical(exe(kVersion).parent_path()).string()) << c.name;
    EXPECT_EQ(current(), kVersion) << c.name;
    EXPECT_NE(readText(log()).find("正在下载启动文件"), std::string::npos) << c.name;
  }
  auto req = api->RequestsTo("/api/upgrade/manifest");
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req[0].target, "/api/upgrade/manifest");
  // The next start launches at once.
  fs::remove(record());
  dl->ClearRequests();
  ASSERT_EQ(run(), 0);
  ASSERT_TRUE(started());
  EXPECT_EQ(readText(log()), "");
  EXPECT_TRUE(dl->Requests().empty());
}

TEST_F(LauncherProcess, TheClientsFinishedDownloadIsReused) {
  writeText(downloads() / ("upgrade_" + kVersion + ".pkg"), pkg);
  ASSERT_EQ(run(), 0) << readText(log());
  ASSERT_TRUE(started());
  EXPECT_EQ(packageGets(*dl, pkgPath), 0u);
}

TEST_F(LauncherProcess, ABodyCutMidwayResumesWithRange) {
  int calls = 0;
  dl->ResetScripts();
  const size_t half = pkg.size() / 2;
  servePackage(*dl, pkgPath, pkg, [&calls, half](const RecordedRequest&, ScriptedResponse& r) {
    if (calls++ == 0) r.bodyCut = half;
  });
  ASSERT_EQ(run(), 0) << readText(log());
  ASSERT_TRUE(started());
  auto req = dl->RequestsTo(pkgPath);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[1].Header("Range").value_or(""), "bytes=" + std::to_string(pkg.size() / 2) + "-");
}

TEST_F(LauncherProcess, FailuresShowTheirTextAndEndWithCode1) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string text;
  } cases[] = {
      {"wrong range",
       [&] {
         writeText(downloads() / ("upgrade_" + kVersion + ".pkg.part"), pkg.substr(0, 100));
         dl->ResetScripts();
         servePackage(*dl, pkgPath, pkg, [](const RecordedRequest&, ScriptedResponse& r) {
           for (auto& h : r.headers)
             if (h.first == "Content-Range") h.second = "bytes 0-10/11";
         });
       },
       "下载内容不完整，请重新尝试"},
      {"unsigned manifest",
       [&] { serveManifest(manifestJSON({"stable", kVersion, "https://127.0.0.1" + pkgPath, digest, ""})); },
       "更新信息暂不可用，请稍后重试"},
      {"three 503s", [&] { api->Respond("/api/upgrade/manifest", {503, ""}); }, "暂时无法连接下载服务，请检查网络后重试"},
      {"redirect",
       [&] {
         ScriptedResponse r{302, ""};
         r.headers = {{"Location", "https://127.0.0.1/assets/Pelorvane-Client.zip"}};
         dl->Respond(pkgPath, r);
       },
       "暂时无法连接下载服务，请检查网络后重试"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root() / ".pelorvane");
    fs::remove(record());
    api->ResetScripts();
    dl->ResetScripts();
    serveManifest(manifestJSON({"stable", kVersion, "https://127.0.0.1" + pkgPath, digest}));
    servePackage(*dl, pkgPath, pkg);
    c.prepare();
    EXPECT_EQ(run(), 1) << c.name << "\n" << readText(log());
    EXPECT_NE(readText(log()).find("Pelorvane 启动失败: " + c.text + kPage + "https://"), std::string::npos)
        << c.name << "\n" << readText(log());
    EXPECT_FALSE(fs::exists(exe(kVersion))) << c.name;
    EXPECT_FALSE(fs::exists(record())) << c.name;
  }
}

TEST_F(LauncherProcess, WithoutTheRepairHelperABrokenInstallationShowsTheFallback) {
  fs::remove(root() / "pelorvane-repair");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(readText(log()).rfind("Pelorvane 启动失败: 暂时无法打开软件，请关闭后重新尝试。" + kPage + "https://", 0), 0u)
      << readText(log());
  EXPECT_TRUE(api->Requests().empty());
  // A working installation needs no helper.
  installStandin("1.2.3");
  ASSERT_EQ(run({"--x"}), 0) << readText(log());
  auto r = started();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->args, std::vector<std::string>{"--x"});
}

// The process running exe, or -1.
pid_t processOf(const fs::path& exe) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::read_symlink(e.path() / "exe", ec) == exe) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

std::vector<std::string> socketInodes(pid_t pid) {
  std::error_code ec;
  std::vector<std::string> sockets;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) sockets.push_back(target.substr(8, target.size() - 9));
  }
  return sockets;
}

// A TCP port pid listens on at 127.0.0.1 that this process does not hold
// (the doubles' sockets are inherited down to the client), or 0.
int listeningPort(pid_t pid) {
  std::vector<std::string> sockets = socketInodes(pid);
  const std::vector<std::string> ours = socketInodes(::getpid());
  std::erase_if(sockets, [&](const std::string& s) { return std::find(ours.begin(), ours.end(), s) != ours.end(); });
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state != "0A" || local.rfind("0100007F:", 0) != 0) continue;
    if (std::find(sockets.begin(), sockets.end(), inode) != sockets.end()) return std::stoi(local.substr(9), nullptr, 16);
  }
  return 0;
}

// The first line of the answer to a GET / without a token on 127.0.0.1:port.
std::string statusLine(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  const std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    char buf[512];
    for (ssize_t n; got.find("\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// What the launcher hands on to the real client besides its arguments: env
// "dev", no display, a home of its own.
std::map<std::string, std::string> clientEnv(const fs::path& home, const std::string& ca) {
  fs::create_directories(home);
  return {{"PELORVANE_ENV", "dev"},
          {"PELORVANE_SERVER_HOST", "127.0.0.1"},
          {"PELORVANE_SIGNALING_CA_FILE", ca},
          {"HOME", home.string()},
          {"NO_AT_BRIDGE", "1"}};
}

// Sets variables for its lifetime.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) {
      const char* old = ::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Ends pid on scope exit: SIGTERM, SIGKILL if it stays.
struct StopProcess {
  pid_t pid;
  ~StopProcess() {
    ::kill(pid, SIGTERM);
    if (!testing::Eventually([&] { return ::kill(pid, 0) != 0 || zombie(); }, std::chrono::seconds(10)))
      ::kill(pid, SIGKILL);
  }
  bool zombie() const {
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  }
};

// The real client in a package signed with the test key: the launcher
// repairs the installation from it and starts it; with no display, in env
// "dev", it opens its headless shell.
TEST_F(LauncherProcess, TheRealClientStartsHeadlessAfterARepair) {
  if (clientOverAnEntry()) GTEST_SKIP() << "this build's client is over a package entry's 256 MiB";
  const std::string client = readText(PV_PACKAGED_CLIENT);
  ASSERT_FALSE(client.empty());
  const std::string real = clientPackage(kVersion, client);
  const std::string realDigest = sha256Hex(real), realPath = versionedPath(kVersion, realDigest);
  api->ResetScripts();
  dl->ResetScripts();
  serveManifest(manifestJSON({"stable", kVersion, "https://127.0.0.1" + realPath, realDigest}));
  servePackage(*dl, realPath, real);

  const ScopedEnv env(clientEnv(dir.path() / "home", dl->caFile()));

  // The repair starts the client; started again (the client has run and
  // kept its installation), the launcher starts it at once.
  const fs::path exePath = fs::canonical(root()) / ".pelorvane/bin" / kVersion / "Pelorvane-Client";
  for (const std::string pass : {"repair", "fast launch"}) {
    api->ClearRequests();
    dl->ClearRequests();
    ASSERT_EQ(run({"--from-launcher-test"}), 0) << pass << "\n" << readText(log());
    EXPECT_EQ(current(), kVersion) << pass;
    if (pass == "fast launch") {
      EXPECT_TRUE(api->Requests().empty() && dl->Requests().empty());
    }
    pid_t pid = -1;
    ASSERT_TRUE(testing::Eventually([&] { return (pid = processOf(exePath)) > 0; }, std::chrono::seconds(30))) << pass;
    StopProcess stop{pid};
    EXPECT_EQ(readText("/proc/" + std::to_string(pid) + "/cmdline"),
              exePath.string() + '\0' + "--from-launcher-test" + '\0') << pass;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), exePath.parent_path()) << pass;
    int port = 0;
    ASSERT_TRUE(testing::Eventually([&] { return (port = listeningPort(pid)) > 0; }, std::chrono::seconds(60)))
        << pass << ": the client opened no headless shell";
    // The headless shell asks for its token.
    EXPECT_EQ(statusLine(port).rfind("HTTP/1.1 401", 0), 0u) << pass << ": " << statusLine(port);
  }
}

// One package each: signed, signed with its body cut midway, signed with a
// digest other than the package's.
struct StagingCase {
  const char* name;
  bool badSignature;
  bool cut;
  bool staged;
};
void PrintTo(const StagingCase& c, std::ostream* os) { *os << c.name; }

class RealClientStaging : public LauncherProcess, public ::testing::WithParamInterface<StagingCase> {};

// The client's own update cycle, started by the launcher: the real client
// (env "dev", the test key trusted) asks for the dev channel's manifest and
// downloads, verifies and stages a newer version, resuming a cut body with
// "Range"; a bad signature stages nothing. In env "dev" the client's
// installation is its own slot under the working folder, so the launcher's
// installation keeps its version and the next launch starts it again.
TEST_P(RealClientStaging, TheRealClientStagesAVerifiedUpdateAndKeepsItsVersionStartable) {
  if (clientOverAnEntry()) GTEST_SKIP() << "this build's client is over a package entry's 256 MiB";
  const std::string client = readText(PV_PACKAGED_CLIENT);
  ASSERT_FALSE(client.empty());
  const std::string running = "2.0.0", next = "99.0.0";
  const std::string update = clientPackage(next, client);
  const std::string sum = sha256Hex(update), path = versionedPath(next, sum);
  const fs::path upgrade = root() / ".pelorvane/runtime/upgrade";
  auto env = clientEnv(dir.path() / "home", dl->caFile());
  env["PELORVANE_SERVER_HOST"] = "127.0.0.1:50010";
  env["PELORVANE_TEST_UPDATE_PUBLISHER_KEY"] = kTestPublisherKey;
  const ScopedEnv scoped(env);
  const fs::path base = fs::canonical(root()) / ".pelorvane/bin";

  const StagingCase& c = GetParam();
  // none: signed with the test key
  std::optional<std::string> signature;
  if (c.badSignature) signature = testing::UpdateHost::SignWithSeed(kTestSeed, "dev", next, sha256Hex("other"));
  {
    fs::remove_all(root() / ".pelorvane");
    writeText(exe(running), client, 0755);
    writeText(root() / ".pelorvane/manifest.json", "{\"current\":\"" + running + "\"}");
    api->ResetScripts();
    api->ClearRequests();
    serveManifest(manifestJSON({"dev", next, "http://127.0.0.1:50010" + path, sum, signature}));
    int calls = 0;
    servePackage(*api, path, update, [&calls, &c, half = update.size() / 2](const RecordedRequest& req,
                                                                             ScriptedResponse& r) {
      if (c.cut && req.method == "GET" && calls++ == 0) r.bodyCut = half;
    });

    for (int launch = 0; launch < 2; ++launch) {
      ASSERT_EQ(run(), 0) << c.name << "\n" << readText(log());
      EXPECT_EQ(readText(log()), "") << c.name;
      pid_t pid = -1;
      ASSERT_TRUE(testing::Eventually([&] { return (pid = processOf(base / running / "Pelorvane-Client")) > 0; },
                                      std::chrono::seconds(30)))
          << c.name << " launch " << launch;
      StopProcess stop{pid};
      if (launch == 1) break;
      if (c.staged) {
        ASSERT_TRUE(testing::Eventually(
            [&] {
              auto j = nlohmann::json::parse(readText(upgrade / "state.json"), nullptr, false);
              return j.is_object() && j.value("state", "") == "staged" && j.value("targetVersion", "") == next;
            },
            std::chrono::seconds(180)))
            << c.name << ", package GETs " << packageGets(*api, path) << "\n" << upgradeTrace();
        bool verified = false;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(upgrade / "staged", ec))
          verified = verified || (e.is_regular_file() && sha256Hex(readText(e.path())) == sum);
        EXPECT_TRUE(verified) << c.name << ": no staged package with the manifest's digest";
      } else {
        // The loop tries again after a failed cycle: a second request means
        // the first cycle has ended.
        ASSERT_TRUE(testing::Eventually([&] { return api->RequestsTo("/api/upgrade/manifest").size() >= 2; },
                                        std::chrono::seconds(180)))
            << c.name << "\n" << upgradeTrace();
        EXPECT_EQ(packageGets(*api, path), 0u) << c.name;
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(upgrade / "staged", ec) || ec) << c.name << ": something was staged";
      }
      const auto asked = api->RequestsTo("/api/upgrade/manifest");
      ASSERT_FALSE(asked.empty()) << c.name;
      EXPECT_NE(asked[0].query.find("channel=dev"), std::string::npos) << c.name << ": " << asked[0].query;
      if (c.cut) {
        auto got = api->RequestsTo(path);
        std::erase_if(got, [](const RecordedRequest& r) { return r.method != "GET"; });
        ASSERT_GE(got.size(), 2u) << c.name;
        EXPECT_EQ(got[1].Header("Range").value_or(""), "bytes=" + std::to_string(update.size() / 2) + "-") << c.name;
      }
      // The launcher's installation is untouched.
      EXPECT_EQ(current(), running) << c.name;
      EXPECT_FALSE(fs::exists(exe(next))) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachPackage, RealClientStaging,
                         ::testing::Values(StagingCase{"signed", false, false, true},
                                           StagingCase{"cut body", false, true, true},
                                           StagingCase{"bad signature", true, false, false}),
                         [](const ::testing::TestParamInfo<StagingCase>& i) {
                           std::string n = i.param.name;
                           std::erase(n, ' ');
                           return n;
                         });

// The client's update applied into the launcher's installation: the real
// client, started by the launcher with PELORVANE_TEST_INSTALL_ROOT naming
// that installation (env "dev"), downloads, verifies and stages a newer
// version with a service payload, installs it beside its own and makes it
// current; the next launch starts it.
class RealClientUpdate : public LauncherProcess {
 protected:
  void SetUp() override {
    LauncherProcess::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (clientOverAnEntry()) GTEST_SKIP() << "this build's client is over a package entry's 256 MiB";
    client = readText(PV_PACKAGED_CLIENT);
    ASSERT_FALSE(client.empty());
    update = testing::MakeZip({
        {".pelorvane/bin/" + next + "/Pelorvane-Client", client, 0100755},
        {".pelorvane/service/pelorvane-service.exe", "service " + next},
        {".pelorvane/service/install-windows-service.ps1", "install"},
        {".pelorvane/service/uninstall-windows-service.ps1", "uninstall"},
        {".pelorvane/service/config.template.yaml", "relay: {}\n"},
    });
    sum = sha256Hex(update);
    path = versionedPath(next, sum);
    api->ResetScripts();
    serveManifest(manifestJSON({"dev", next, "http://127.0.0.1:50010" + path, sum}));
    servePackage(*api, path, update);
  }

  // The running version with its service payload, current in the manifest.
  void install() {
    fs::remove_all(root() / ".pelorvane");
    writeText(exe(running), client, 0755);
    writeText(root() / ".pelorvane/manifest.json", "{\"current\":\"" + running + "\"}");
    writeText(service() / "pelorvane-service.exe", "service " + running, 0755);
    writeText(service() / "payload-version", running + "\n");
    fs::permissions(service(), fs::perms(0755));
  }
  fs::path service() const { return root() / ".pelorvane/service"; }
  fs::path canonicalExe(const std::string& v) const {
    return fs::canonical(root()) / ".pelorvane/bin" / v / "Pelorvane-Client";
  }

  // What the launcher hands on: env "dev", the test key, the launcher's
  // installation as the client's, and every system folder of the service
  // in the test's own folder.
  std::map<std::string, std::string> env() const {
    auto e = clientEnv(dir.path() / "home", dl->caFile());
    e["PELORVANE_SERVER_HOST"] = "127.0.0.1:50010";
    e["PELORVANE_TEST_UPDATE_PUBLISHER_KEY"] = kTestPublisherKey;
    e["PELORVANE_TEST_INSTALL_ROOT"] = fs::canonical(root()).string();
    const fs::path sys = dir.path() / "system";
    for (const auto& [var, sub] : std::map<std::string, std::string>{{"PELORVANE_PROGRAM_FILES_DIR", "programs"},
                                                                     {"PELORVANE_PROGRAM_DATA_DIR", "data"},
                                                                     {"PELORVANE_SERVICE_REGISTRY_DIR", "services"},
                                                                     {"PELORVANE_HEADLESS_SOCKET", "headless.sock"},
                                                                     {"PELORVANE_SYSTEMD_RUNTIME_DIR", "run"},
                                                                     {"PELORVANE_SYSTEMD_UNIT_DIR", "units"},
                                                                     {"PELORVANE_SYSTEMCTL", "no-systemctl"},
                                                                     {"PELORVANE_POLKIT_ACTIONS_DIR", "polkit"}})
      e[var] = (sys / sub).string();
    return e;
  }

  // Runs the launcher and waits for the version the manifest names to start
  // and open its headless shell; its process id.
  pid_t launchAndWaitForShell(const std::string& what) {
    const std::string v = current();
    EXPECT_EQ(run(), 0) << what << "\n" << readText(log());
    EXPECT_EQ(readText(log()), "") << what;
    pid_t pid = -1;
    if (!testing::Eventually([&] { return (pid = processOf(canonicalExe(v))) > 0; }, std::chrono::seconds(60))) {
      ADD_FAILURE() << what << ": version " << v << " did not start\n" << upgradeTrace();
      return -1;
    }
    int port = 0;
    if (!testing::Eventually([&] { return (port = listeningPort(pid)) > 0 || processOf(canonicalExe(v)) != pid; },
                             std::chrono::seconds(120)) ||
        port == 0) {
      ADD_FAILURE() << what << ": version " << v << " opened no headless shell\n" << upgradeTrace();
      return pid;
    }
    EXPECT_EQ(statusLine(port).rfind("HTTP/1.1 401", 0), 0u) << what << ": " << statusLine(port);
    return pid;
  }

  // The state file says the apply is done: the new version is current.
  bool applyFinished() {
    auto j = nlohmann::json::parse(readText(root() / ".pelorvane/runtime/upgrade/state.json"), nullptr, false);
    return j.is_object() && j.value("state", "") == "idle" && j.value("currentVersion", "") == next &&
           current() == next;
  }

  // The new version as the package holds it, current, with its payload.
  void expectNextInstalled(const std::string& what) {
    EXPECT_EQ(current(), next) << what;
    EXPECT_TRUE(readText(exe(next)) == client) << what << ": the new executable differs from the package entry";
    EXPECT_EQ(fs::status(exe(next)).permissions() & fs::perms::all, fs::perms(0755)) << what;
    EXPECT_EQ(readText(service() / "payload-version"), next + "\n") << what;
    EXPECT_EQ(readText(service() / "pelorvane-service.exe"), "service " + next) << what;
  }

  const std::string running = "2.0.0", next = "99.0.0";
  std::string client, update, sum, path;
};

TEST_F(RealClientUpdate, TheClientHandsTheUpdateToTheNextLaunch) {
  install();
  const ScopedEnv scoped(env());
  {
    const pid_t pid = launchAndWaitForShell("old version");
    ASSERT_GT(pid, 0);
    StopProcess stop{pid};
    ASSERT_TRUE(testing::Eventually([&] { return applyFinished(); }, std::chrono::seconds(300)))
        << "package GETs " << packageGets(*api, path) << "\n" << upgradeTrace();
    expectNextInstalled("hand-off");
    // The running version is untouched.
    EXPECT_TRUE(readText(exe(running)) == client);
    EXPECT_EQ(processOf(canonicalExe(running)), pid);
  }
  const pid_t pid = launchAndWaitForShell("new version");
  ASSERT_GT(pid, 0);
  StopProcess stop{pid};
  EXPECT_EQ(readText("/proc/" + std::to_string(pid) + "/cmdline"), canonicalExe(next).string() + '\0');
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), canonicalExe(next).parent_path());
}

// The client killed (SIGKILL) at each step of the apply: the next launch
// still starts a whole version, the old one until the manifest names the new
// one; the old one finishes the apply as it starts.
class RealClientKilledDuringTheApply : public RealClientUpdate,
                                       public ::testing::WithParamInterface<const char*> {};

TEST_P(RealClientKilledDuringTheApply, TheNextLaunchStartsAWholeVersion) {
  const std::string step = GetParam();
  const bool manifestWritten = step == "manifest-written" || step == "finalised";
  install();
  {
    auto e = env();
    e["PELORVANE_TEST_APPLY_KILL_AT"] = step;
    const ScopedEnv scoped(e);
    ASSERT_EQ(run(), 0) << readText(log());
    pid_t pid = -1;
    ASSERT_TRUE(testing::Eventually([&] { return (pid = processOf(canonicalExe(running))) > 0; },
                                    std::chrono::seconds(60)));
    StopProcess stop{pid};
    ASSERT_TRUE(testing::Eventually([&] { return processOf(canonicalExe(running)) != pid; }, std::chrono::seconds(300)))
        << "the client was not killed at " << step << "; package GETs " << packageGets(*api, path) << "\n"
        << upgradeTrace();
  }
  // Killed at the step: the manifest names the new version only from its
  // write on.
  EXPECT_EQ(current(), manifestWritten ? next : running) << upgradeTrace();
  auto state = nlohmann::json::parse(readText(root() / ".pelorvane/runtime/upgrade/state.json"), nullptr, false);
  EXPECT_EQ(state.is_object() ? state.value("state", "") : "", step == "finalised" ? "idle" : "applying");
  EXPECT_TRUE(readText(exe(running)) == client);
  const ScopedEnv scoped(env());
  const pid_t pid = launchAndWaitForShell("after the kill at " + step);
  ASSERT_GT(pid, 0);
  StopProcess stop{pid};
  // The start-up apply (the shell opens before it) finishes the interrupted one.
  ASSERT_TRUE(testing::Eventually([&] { return applyFinished(); }, std::chrono::seconds(180))) << upgradeTrace();
  expectNextInstalled("after the kill at " + step);
  EXPECT_FALSE(fs::exists(fs::path(service().string() + ".old")));
}

INSTANTIATE_TEST_SUITE_P(EachApplyStep, RealClientKilledDuringTheApply,
                         ::testing::Values("applying-saved", "client-written", "service-backup", "service-publish",
                                           "payload-written", "manifest-written", "finalised"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n = i.param;
                           std::erase(n, '-');
                           return n;
                         });

}  // namespace
}  // namespace pelorvane::stub
