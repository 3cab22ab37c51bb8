#include <cstdio>

int main() {
  std::puts("nimbo-emulator: not built yet");
  return 1;
}
