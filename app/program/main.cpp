#include <cstdio>

// Placeholder until the main window lands: proves that the program builds and runs.
int main() {
  std::printf("Dupler %s\n", "0.1");
  return 0;
}
