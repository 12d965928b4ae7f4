// The kext policy queries against a policy database of 100,000 rows, as the service's
// lookups and the observer's checks run them: the whole enumeration, a lookup that stops at
// the first equal row, and the observer's allowance check (its loaded list left empty, so
// only the query is measured). Two files: the product's two rows among 100,000 rows of other
// teams (the shape of a real machine's file), and 100,000 rows all of the product's team,
// where every delivered row costs the layer's own log line. Run it inside tools/sandbox
// (kext.sh does) so that those lines reach a listening system log, as they would on a real
// system.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kext/DTKextsObserver.h"
#include "kext/XNTKextPolicyDB.h"

namespace {

constexpr int kRows = 100000;

// A kext_policy file of kRows rows: all of the product's team, or the product's two rows
// among rows of other teams.
std::string makePolicyFile(const std::string& name, bool allOfTheProduct) {
    // Removed with the files in it when the benchmark ends.
    struct Folder {
        std::string path;
        Folder() : path("/tmp/kext-bench.XXXXXX") {
            if (::mkdtemp(path.data()) == nullptr) {
                std::abort();
            }
        }
        ~Folder() { std::filesystem::remove_all(path); }
    };
    static const Folder folder;
    const std::string path = folder.path + "/" + name;
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    const std::string team = allOfTheProduct ? "'K2W9Q4R7M5'" : "printf('TEAM%06d', n)";
    const std::string sql =
        "CREATE TABLE kext_policy (team_id TEXT, bundle_id TEXT, allowed INTEGER);"
        "INSERT INTO kext_policy SELECT " +
        team +
        ", printf('com.vendor%d.kext', n), n % 2 FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION "
        "ALL SELECT n + 1 FROM c WHERE n < " +
        std::to_string(kRows - 2) +
        ") SELECT n FROM c);"
        "INSERT INTO kext_policy VALUES ('K2W9Q4R7M5', 'com.zentu.kext.ZentuMonitor', 1),"
        "('K2W9Q4R7M5', 'com.zentu.kext.ZentuNetMonitor', 1);";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::abort();
    }
    sqlite3_close(db);
    return path;
}

XNTKextPolicyReader& reader(bool allOfTheProduct) {
    static const auto mixed = XNTKextPolicyDB::initSharedInstance(makePolicyFile("mixed", false));
    static const auto product = XNTKextPolicyDB::initSharedInstance(makePolicyFile("all", true));
    const auto& chosen = allOfTheProduct ? product : mixed;
    if (!chosen) {
        std::abort();
    }
    return *chosen;
}

void Enumeration(benchmark::State& state) {
    XNTKextPolicyReader& policy = reader(state.range(0) != 0);
    while (state.KeepRunning()) {
        std::size_t rows = 0;
        policy.enumirateKexts([&](const std::string&, bool, bool&) { ++rows; });
        benchmark::DoNotOptimize(rows);
    }
}

// isKextRegistered of the service: the first equal row decides and stops the enumeration.
void RegisteredLookup(benchmark::State& state) {
    XNTKextPolicyReader& policy = reader(state.range(0) != 0);
    while (state.KeepRunning()) {
        bool found = false;
        policy.enumirateKexts([&](const std::string& bundleID, bool, bool& stop) {
            if (bundleID == "com.zentu.kext.ZentuNetMonitor") {
                found = true;
                stop = true;
            }
        });
        benchmark::DoNotOptimize(found);
    }
}

void ObserverAllowanceCheck(benchmark::State& state) {
    XNTKextPolicyReader& policy = reader(state.range(0) != 0);
    DTKextsObserver::Settings settings;
    settings.loadedKexts = [] { return std::vector<std::string>(); };
    settings.policyReader = [&]() -> XNTKextPolicyReader* { return &policy; };
    const auto observer = DTKextsObserver::create(settings);
    while (state.KeepRunning()) {
        benchmark::DoNotOptimize(observer->isKextsAllowed());
    }
}

}  // namespace

BENCHMARK(Enumeration)->ArgName("allOfTheProduct")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RegisteredLookup)
    ->ArgName("allOfTheProduct")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ObserverAllowanceCheck)
    ->ArgName("allOfTheProduct")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
