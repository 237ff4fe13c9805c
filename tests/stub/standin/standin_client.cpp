// Stands in for the client in the launcher's process tests: writes how it
// was started (arguments, working folder, standard streams, session) to the
// file PV_STANDIN_RECORD names, one "key value" per line, then exits.
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  timespec started{};
  clock_gettime(CLOCK_MONOTONIC, &started);
  const char* out = std::getenv("PV_STANDIN_RECORD");
  if (!out) return 2;
  std::string text;
  for (int i = 1; i < argc; ++i) text += "arg " + std::string(argv[i]) + "\n";
  char buf[4096];
  if (getcwd(buf, sizeof buf)) text += "cwd " + std::string(buf) + "\n";
  for (int fd = 0; fd <= 2; ++fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    text += "fd" + std::to_string(fd) + " " + (n > 0 ? std::string(buf, size_t(n)) : std::string("closed")) + "\n";
  }
  text += "sid " + std::to_string(getsid(0)) + "\n";
  text += "pid " + std::to_string(getpid()) + "\n";
  text += "mono " + std::to_string(started.tv_sec * 1000000000LL + started.tv_nsec) + "\n";
  const std::string tmp = std::string(out) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 3;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), out) == 0 ? 0 : 4;
}
