// Entry point of Tessivane Quorl.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("tessivane-quorl 0.1.0");
      return 0;
    }
  }
  std::puts("Tessivane Quorl 0.1.0: a desktop client for remote terminals and network services, "
            "with the Keelmaw binary workbench. The window is not built yet.");
  return 0;
}
