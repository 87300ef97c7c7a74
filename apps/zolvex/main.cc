// The command-line program. Its commands join here as they are built; today
// it answers version and help.
#include <cstdio>
#include <cstring>

#include "providerpreset/startup.h"

int main(int argc, char** argv) {
  // The compiled-in presets and contracts are checked before anything else:
  // a defect there stops the program at once with its message.
  zolvex::providerpreset::MustLoad();
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::printf(
        "usage: zolvex <command>\n\ncommands:\n  help      show this text\n  version   print the "
        "version\n");
    return 0;
  }
  if (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0) {
    std::printf("zolvex %s\n", ZOLVEX_VERSION);
    return 0;
  }
  std::fprintf(stderr, "zolvex: unknown command %s\n", argv[1]);
  return 2;
}
