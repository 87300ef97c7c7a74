// Test helper: a separate process that asks for a workspace key, so tests
// can race several processes over one key file or run a creator under a file
// size limit. Usage: localcrypto_key_child DATA_DIR START_FD FSIZE_LIMIT
// (START_FD -1 starts at once; otherwise the child waits until that
// descriptor reaches end of file. FSIZE_LIMIT 0 sets no limit.) Prints the
// key in hex, or "errno=N" and the error text on a second line and exits 1
// (the number first, since the size limit also cuts the output short).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/kernel/random.h"
#include "base/localcrypto/local_crypto.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR START_FD FSIZE_LIMIT\n", argv[0]);
    return 2;
  }
  int start_fd = std::atoi(argv[2]);
  long limit = std::atol(argv[3]);
  if (limit > 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
  }
  if (start_fd >= 0) {
    char c;
    while (::read(start_fd, &c, 1) > 0) {
    }
  }
  auto key = zolvex::localcrypto::Key(argv[1]);
  if (!key) {
    std::printf("errno=%d\n%s\n", key.error().FindErrno(), key.error().Text().c_str());
    return 1;
  }
  std::string raw(key->begin(), key->end());
  std::printf("%s\n", zolvex::HexEncode(raw).c_str());
  return 0;
}
