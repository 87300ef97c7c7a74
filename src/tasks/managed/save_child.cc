// Test helper: saves connection states in a loop until it is killed, so a
// test can kill it in the middle of a save. Usage: managed_save_child
// DATA_DIR. Each state differs only in its catalogue version, counting from
// 1; "ready" is printed after the hundredth save.
#include <cstdio>

#include "base/kernel/clock.h"
#include "tasks/managed/state.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using namespace zolvex::managed;
  PersistedState s = DefaultState();
  s.quota_per_unit = 500000;
  s.authorization_origin = "http://127.0.0.1:1";
  s.status = kStatePending;
  s.device =
      PersistedDevice{"dc", "UC", "http://127.0.0.1:1/desktop-auth", "", 5, "2026-01-02T03:19:05Z"};
  s.encrypted_api_key = "enc:v1:abc";
  s.provider_base_url = "http://127.0.0.1:1";
  s.market = "enterprise";
  s.group = "enterprise";
  s.account = Account{"42", "lin", "", ""};
  s.key_name = "desk";
  s.token_id = "17";
  s.balance = "available";
  s.balance_cny = "1.00";
  s.last_error = "正在等待";
  for (int64_t n = 1;; ++n) {
    s.catalog_version = n;
    if (!SaveState(argv[1], s, zolvex::RealClock().Now())) return 1;
    if (n == 100) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
}
