// Pelorvane: the launcher.
#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "Pelorvane: launcher not built yet\n");
  return 0;
}
