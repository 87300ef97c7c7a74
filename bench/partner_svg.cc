// Cost of the partner logo check: ValidSanitizedPartnerSVG over a logo of
// exactly 128 KiB (the largest accepted) made of gradients, groups and
// paths with several attributes each, next to a bare namespace-aware expat
// parse of the same bytes without handlers, in the same run. Prints the
// median milliseconds of each and their ratio. Targets: the check under
// 5 ms, ratio at most 2.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "providers/plugins/partner_icons.h"

namespace {

std::string Logo(size_t size) {
  std::string svg =
      R"svg(<?xml version="1.0" encoding="UTF-8"?>)svg"
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )svg"
      R"svg(viewBox="0 0 512 512" width="512" height="512"><title>Partner</title><defs>)svg"
      R"svg(<linearGradient id="g0" x1="0" y1="0" x2="1" y2="1"><stop offset="0" )svg"
      R"svg(stop-color="#ff6a00"/><stop offset="1" stop-color="#ee0979"/></linearGradient>)svg"
      R"svg(<clipPath id="c0"><rect width="512" height="512" rx="96"/></clipPath></defs>)svg"
      R"svg(<g clip-path="url(#c0)">)svg";
  const std::string tail = "</g></svg>";
  for (int i = 0;; ++i) {
    std::string shape = fmt::format(
        R"svg(<g transform="translate({} {})"><path d="M{} {}C{} {} {} {} {} {}L{} {}Z" )svg"
        R"svg(fill="url(#g0)" fill-opacity="0.{}" stroke="#222" stroke-width="1.5"/>)svg"
        R"svg(<circle cx="{}" cy="{}" r="{}" fill="#fff"/></g>)svg",
        i % 50, i % 70, i % 512, (i * 7) % 512, (i * 3) % 512, (i * 11) % 512, (i * 13) % 512,
        (i * 5) % 512, (i * 17) % 512, (i * 19) % 512, (i * 23) % 512, (i * 29) % 512, i % 10,
        i % 512, (i * 31) % 512, i % 40 + 1);
    if (svg.size() + shape.size() + tail.size() > size) break;
    svg += shape;
  }
  // A comment pads the logo to the exact size.
  const size_t room = size - svg.size() - tail.size();
  if (room >= 7) svg += "<!--" + std::string(room - 7, ' ') + "-->";
  svg += tail;
  return svg;
}

bool BareParse(const std::string& bytes) {
  XML_Parser p = XML_ParserCreateNS(nullptr, ' ');
  const bool ok =
      XML_Parse(p, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

template <class F>
double MedianMs(int rounds, int per_round, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = zolvex::bench::Steady::now();
    for (int j = 0; j < per_round; ++j) f();
    ms.push_back(zolvex::bench::Ms(start) / per_round);
  }
  return zolvex::bench::Median(std::move(ms));
}

}  // namespace

int main() {
  const std::string logo = Logo(zolvex::plugins::kPartnerIconMaxBytes);
  if (logo.size() != zolvex::plugins::kPartnerIconMaxBytes ||
      !zolvex::plugins::ValidSanitizedPartnerSVG(logo) || !BareParse(logo)) {
    fmt::print(stderr, "the logo of {} bytes is not a valid logo\n", logo.size());
    return 1;
  }
  constexpr int kRounds = 21;
  constexpr int kPerRound = 20;
  const double check = MedianMs(kRounds, kPerRound, [&] {
    benchmark::DoNotOptimize(zolvex::plugins::ValidSanitizedPartnerSVG(logo));
  });
  const double bare =
      MedianMs(kRounds, kPerRound, [&] { benchmark::DoNotOptimize(BareParse(logo)); });
  fmt::print(
      "{} byte logo: ValidSanitizedPartnerSVG {:.3f} ms, bare expat parse {:.3f} ms, ratio {:.2f} "
      "(target under 5 ms, ratio at most 2)\n",
      logo.size(), check, bare, check / bare);
  return 0;
}
