// What the property-list judge costs in front of libplist, on an application's Info.plist of
// about 2 KiB in both encodings (plist.sh). Goal: parsing with the judge costs under 10% more
// than without it, that is judge / (parse - judge) < 0.10.
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include "platform/plist/PlistFile.h"
#include "platform/plist/PlistJudge.h"

namespace {

std::vector<std::uint8_t> fixture(bool binary) {
    std::ifstream in(ZT_INFO_PLIST, std::ios::binary);
    std::vector<std::uint8_t> xml{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    if (xml.empty()) {
        std::abort();
    }
    return binary ? plist::toBinary(*plist::parse(std::span<const std::uint8_t>(xml))) : xml;
}

// What the daemon does: judge, libplist, the conversion to values.
void BM_Parse(benchmark::State& state) {
    const auto bytes = fixture(state.range(0) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(plist::parse(std::span<const std::uint8_t>(bytes)));
    }
    state.SetLabel(state.range(0) != 0 ? "binary" : "xml");
}

// The judge alone: what parsing would cost less without it.
void BM_Judge(benchmark::State& state) {
    const auto bytes = fixture(state.range(0) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(plist::judge(std::span<const std::uint8_t>(bytes)));
    }
    state.SetLabel(state.range(0) != 0 ? "binary" : "xml");
}

// libplist alone, for scale.
void BM_Libplist(benchmark::State& state) {
    const auto bytes = fixture(state.range(0) != 0);
    for (auto _ : state) {
        plist_t node = nullptr;
        plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<std::uint32_t>(bytes.size()), &node);
        benchmark::DoNotOptimize(node);
        plist_free(node);
    }
    state.SetLabel(state.range(0) != 0 ? "binary" : "xml");
}

BENCHMARK(BM_Parse)->Arg(0)->Arg(1);
BENCHMARK(BM_Judge)->Arg(0)->Arg(1);
BENCHMARK(BM_Libplist)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
