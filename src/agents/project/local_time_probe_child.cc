// Prints the canvas document that assigning project "p1" at the Unix time
// (nanoseconds) given as its argument writes, in the time zone of its
// environment.
#include <cstdio>
#include <cstdlib>

#include "agents/project/canvas_document.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const zolvex::TimePoint at{std::chrono::duration_cast<zolvex::TimePoint::duration>(
      std::chrono::nanoseconds(std::strtoll(argv[1], nullptr, 10)))};
  auto doc = zolvex::project::RewriteZadavuPayloadProjectID("", "p1", at, true);
  if (!doc) return 1;
  std::printf("%s\n", doc->c_str());
  return 0;
}
