// A small stand-in for libFuzzer where the compiler has none: replays the
// seed corpus, then runs deterministic random mutations of it (bit flips,
// byte changes, inserts, deletions, truncations, splices, JSON tokens) until
// a run count or a time budget is reached. Accepts the libFuzzer flags the
// scripts use: -runs=N -max_total_time=S -seed=N -max_len=N, then corpus
// files or folders. On a crash the input is written to crash-<run>.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));

namespace {

std::string gCurrent;
char gCrashPath[64] = "crash-input";

void writeCrashInput() {
  int fd = ::open(gCrashPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const char* p = gCurrent.data();
  size_t left = gCurrent.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
  ::close(fd);
  const char msg[] = "fuzz driver: crashing input written\n";
  (void)!::write(2, msg, sizeof msg - 1);
}

void onSignal(int sig) {
  writeCrashInput();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run(const std::string& input, uint64_t n) {
  gCurrent = input;
  std::snprintf(gCrashPath, sizeof gCrashPath, "crash-%llu", static_cast<unsigned long long>(n));
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(gCurrent.data()), gCurrent.size());
}

const char* const kTokens[] = {"{",       "}",      "[",      "]",       "\"",    ",",     ":",       "null",
                               "true",    "false",  "-0",     "1e309",   "1.5",   "-1",    "0",       "\\u0000",
                               "\\ud800", "\\u2028", "<&>",    "\"\":",   "{}",    "[]",    "18446744073709551616",
                               "9007199254740992", "\"version\":1", "\"phase\":\"profile\"", "\"payload\":"};

std::string mutate(std::string s, const std::vector<std::string>& pool, std::mt19937_64& rng, size_t maxLen) {
  auto pick = [&](size_t n) { return n == 0 ? size_t(0) : size_t(rng() % n); };
  int steps = 1 + int(rng() % 6);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 9) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= char(1u << (rng() % 8));
        break;
      case 1:  // set a byte
        if (!s.empty()) s[pick(s.size())] = char(rng());
        break;
      case 2:  // insert random bytes
        s.insert(pick(s.size() + 1), std::string(1 + pick(4), char(rng())));
        break;
      case 3: {  // delete a range
        if (s.empty()) break;
        size_t at = pick(s.size());
        s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
        break;
      }
      case 4:  // truncate
        s.resize(pick(s.size() + 1));
        break;
      case 5: {  // duplicate a chunk
        if (s.empty()) break;
        size_t at = pick(s.size());
        std::string chunk = s.substr(at, 1 + pick(64));
        s.insert(pick(s.size() + 1), chunk);
        break;
      }
      case 6: {  // splice with another input
        const std::string& other = pool[pick(pool.size())];
        size_t cut = pick(s.size() + 1);
        s = s.substr(0, cut) + other.substr(pick(other.size() + 1));
        break;
      }
      case 7:  // insert a JSON token
        s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
        break;
      case 8:  // repeat a character many times (size limits)
        if (!s.empty()) s.insert(pick(s.size() + 1), std::string(pick(40000), s[pick(s.size())]));
        break;
    }
  }
  if (s.size() > maxLen) s.resize(maxLen);
  return s;
}

bool readFile(const std::filesystem::path& p, std::string& out, size_t maxLen) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  if (out.size() > maxLen) out.resize(maxLen);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t runs = 100000, seed = 1;
  double maxSeconds = 0;
  size_t maxLen = 1 << 17;
  std::vector<std::string> pool;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto flag = [&](const char* name, auto& out) {
      std::string prefix = std::string("-") + name + "=";
      if (a.rfind(prefix, 0) != 0) return false;
      out = static_cast<std::remove_reference_t<decltype(out)>>(std::strtod(a.c_str() + prefix.size(), nullptr));
      return true;
    };
    if (flag("runs", runs) || flag("seed", seed) || flag("max_total_time", maxSeconds) || flag("max_len", maxLen))
      continue;
    if (!a.empty() && a[0] == '-') continue;  // other libFuzzer flags
    std::filesystem::path p(a);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        std::string s;
        if (readFile(f, s, maxLen)) pool.push_back(std::move(s));
      }
    } else {
      std::string s;
      if (readFile(p, s, maxLen)) pool.push_back(std::move(s));
    }
  }
  if (pool.empty()) pool.push_back("");

  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(writeCrashInput);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, onSignal);

  auto start = std::chrono::steady_clock::now();
  uint64_t n = 0;
  for (const auto& s : pool) run(s, n++);
  std::mt19937_64 rng(seed);
  for (; n < runs; ++n) {
    if (maxSeconds > 0 && (n & 63) == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= maxSeconds)
      break;
    run(mutate(pool[rng() % pool.size()], pool, rng, maxLen), n);
  }
  std::printf("fuzz driver: %llu runs in %.1f s, %zu seeds\n", static_cast<unsigned long long>(n),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), pool.size());
  return 0;
}
