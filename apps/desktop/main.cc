// The desktop program. Its window shell and workspace backend join here as
// they are built; today it reports its version.
#include <cstdio>
#include <cstring>

#include "providerpreset/startup.h"

int main(int argc, char** argv) {
  // The compiled-in presets and contracts are checked before anything else:
  // a defect there stops the program at once with its message.
  zolvex::providerpreset::MustLoad();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Zolvex %s\n", ZOLVEX_VERSION);
      return 0;
    }
  }
  std::printf("Zolvex %s\n", ZOLVEX_VERSION);
  return 0;
}
