// Pelorvane-Client: the desktop client.
#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "Pelorvane-Client: start-up sequence not built yet\n");
  return 0;
}
