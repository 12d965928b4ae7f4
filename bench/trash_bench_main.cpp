// The Trash observer in the real daemon, inside tools/sandbox:
// - latency from rename() of the application into the active user's Trash to the client's
//   notification, median and worst of 50 (goal: under 0.25 s, the 0.1 s batch included);
// - the cost of watching a home Trash of 100,000 files in 5,000 folders: time until every
//   folder is watched, watches held, resident memory the daemon gained (goals: under 1 s and
//   under 32 MiB), and the latency of a rename into its last folder once watched.
// usage: trash_bench DAEMON
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "integration/SandboxDaemon.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sandboxdaemon::Daemon;
using sandboxdaemon::runUntil;
using sandboxdaemon::sh;
using sandboxdaemon::TrashWatcher;

constexpr int kRounds = 50;
constexpr int kTopFolders = 50;
constexpr int kSubFolders = 99;  // 50 + 50 * 99 = 5,000 folders
constexpr int kFiles = 100000;

// The chown comes last so that it covers both folders; whatever is put in them later keeps the
// benchmark's own user.
void makeHome(const std::string& home) {
    fs::create_directories(home + "/.Trash");
    fs::create_directories(home + "/Desktop");
    sh("chown -R 1000 '" + home + "'");
}

// A bundle reduced to its Info.plist with an identifier. The stream is a temporary, so the file is
// written and closed before the caller renames the bundle.
void makeApp(const std::string& path) {
    fs::create_directories(path + "/Contents");
    std::ofstream(path + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.zentu.Zentu4Mac</string></dict></plist>\n";
}

// Reads one number from the process's status: stol skips the blanks after the colon and stops
// before the unit, so "VmRSS:   5120 kB" gives 5120. Returns -1 when the process or the field is
// absent.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// The daemon's inotify descriptor's fdinfo, which lists one line per watch.
std::string inotifyInfo(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(fds)) {
        // A descriptor may close between the listing and this read; with the error code that gives
        // an empty path, which does not match, instead of an exception.
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string() == "anon_inode:inotify") {
            return "/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string();
        }
    }
    return {};
}

// Opens the file anew on each call, since the kernel writes its text when it is read. A file that
// cannot be opened counts as 0 watches.
std::size_t watches(const std::string& info) {
    std::ifstream in(info);
    std::string line;
    std::size_t count = 0;
    while (std::getline(in, line)) {
        count += line.starts_with("inotify wd:") ? 1 : 0;
    }
    return count;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

// Times renames in a small home first, then points the same daemon and client at the large one, so
// the memory gain is measured on a daemon already at work. Exits 1 when a step fails; a missed
// goal only shows as "no" in the table.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: trash_bench DAEMON\n");
        return 2;
    }
    RunLoop::markMainThread();
    const std::string home = "/Users/bench";
    makeHome(home);
    Daemon daemon(argv[1], "/run/daemon.log");
    daemon.start();
    auto client = DeployToolClient::connect();
    if (!client || !daemon.waitServing(*client)) {
        std::fprintf(stderr, "trash_bench: the daemon did not start\n%s", daemon.log().c_str());
        return 1;
    }
    TrashWatcher watcher(*client);
    if (!watcher.add() || !client->setActiveUserHomeDirectory(home)) {
        std::fprintf(stderr, "trash_bench: the daemon refused the observer or the home\n");
        return 1;
    }
    // The condition never holds, so this just runs the loop for 300 ms before the first timed
    // rename.
    runUntil([] { return false; }, 300ms);

    // Latency of the rename, round after round.
    const std::string outside = home + "/Desktop/Zentu.app";
    const std::string inside = home + "/.Trash/Zentu.app";
    makeApp(outside);
    std::vector<double> latencies;
    for (int round = 1; round <= kRounds; ++round) {
        const auto start = Clock::now();
        fs::rename(outside, inside);
        // Counts add up over the rounds, so round 3 waits for the third "+" notification of the
        // same path.
        if (!runUntil(
                [&] { return watcher.count("+" + inside) == static_cast<std::size_t>(round); })) {
            std::fprintf(stderr, "trash_bench: round %d was never announced\n", round);
            return 1;
        }
        latencies.push_back(ms(Clock::now() - start));
        fs::rename(inside, outside);
        // Lets the departure be announced before the next rename in, so that the two do not meet
        // in one batch. The sample is already taken, so this wait is not in it.
        runUntil([&] { return watcher.count("-" + inside) == static_cast<std::size_t>(round); });
    }
    std::sort(latencies.begin(), latencies.end());
    // kRounds is even, so the median is the mean of the two middle samples, at indices 24 and 25
    // of 50.
    const double median = (latencies[kRounds / 2 - 1] + latencies[kRounds / 2]) / 2;
    const double worst = latencies.back();

    // A large home Trash.
    const std::string large = "/Users/large";
    makeHome(large);
    int files = 0;
    for (int top = 0; top < kTopFolders; ++top) {
        const std::string folder = large + "/.Trash/d" + std::to_string(top);
        // -1 stands for the top folder itself, so each top folder yields 1 + 99 = 100 folders.
        for (int sub = -1; sub < kSubFolders; ++sub) {
            const std::string dir = sub < 0 ? folder : folder + "/e" + std::to_string(sub);
            fs::create_directories(dir);
            // Both cases give 20 files: 50 * 20 = 1,000 in the top folders leave 99,000 for 4,950
            // subfolders. Other constants may not divide evenly, and the total then falls short of
            // kFiles.
            const int here =
                sub < 0 ? 20 : (kFiles - kTopFolders * 20) / (kTopFolders * kSubFolders);
            for (int f = 0; f < here && files < kFiles; ++f, ++files) {
                ::close(::open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644));
            }
        }
    }
    // Taken once the tree is complete but before the daemon is told of it, so creating the files
    // counts neither in the time nor in the memory gained.
    const std::string info = inotifyInfo(daemon.pid());
    const std::size_t before = watches(info);
    const long rssBefore = statusKiB(daemon.pid(), "VmRSS");
    const auto start = Clock::now();
    if (!client->setActiveUserHomeDirectory(large)) {
        std::fprintf(stderr, "trash_bench: the daemon refused the large home\n");
        return 1;
    }
    std::size_t held = before;
    auto lastChange = Clock::now();
    // Not read often: the kernel holds the list of watches while it lists them, which would
    // hold up the daemon adding watches.
    auto lastLook = Clock::now();
    // Ends once enough watches are held and their number has stood still for 200 ms. The result
    // uses lastChange, so that quiet time is not counted, but a change is noticed up to about 50
    // ms late.
    runUntil([&] {
        if (Clock::now() - lastLook < 50ms) {
            return false;
        }
        lastLook = Clock::now();
        const std::size_t now = watches(info);
        if (now != held) {
            held = now;
            lastChange = Clock::now();
        }
        // 50 * (99 + 1) = 5,000 is a lower bound, as the count takes in every watch on the
        // descriptor, the Trash folder's own included.
        return held >= static_cast<std::size_t>(kTopFolders * (kSubFolders + 1)) &&
               Clock::now() - lastChange > 200ms;
    });
    const double watched = ms(lastChange - start);
    runUntil([] { return false; }, 500ms);  // the first rescan of it, off the loop
    const long rssAfter = statusKiB(daemon.pid(), "VmRSS");
    // The peak covers the daemon's whole life, the small home included, so it is printed for
    // information and the goal is judged on the resident difference.
    const long peak = statusKiB(daemon.pid(), "VmHWM");

    // The last folder created: d49/e98.
    const std::string deepest = large + "/.Trash/d" + std::to_string(kTopFolders - 1) + "/e" +
                                std::to_string(kSubFolders - 1) + "/Zentu.app";
    const auto renameStart = Clock::now();
    // The last round moved the bundle back to outside, so it is there to be used again.
    fs::rename(outside, deepest);
    // This path is new to the watcher, so its first notification makes the count 1. A time-out
    // here is reported in the table and does not end the run.
    const bool deepSeen = runUntil([&] { return watcher.count("+" + deepest) == 1; });
    const double deepLatency = ms(Clock::now() - renameStart);

    std::printf("| measure | value | goal | met |\n|---|---|---|---|\n");
    std::printf(
        "| rename into the Trash to notification, median of %d | %.1f ms | < 250 ms | %s |\n",
        kRounds, median, median < 250 ? "yes" : "no");
    std::printf("| the same, worst of %d | %.1f ms | < 250 ms | %s |\n", kRounds, worst,
                worst < 250 ? "yes" : "no");
    std::printf(
        "| %d files in %d folders: every folder watched after (to 50 ms) | %.0f ms | < 1000 ms | "
        "%s |\n",
        files, kTopFolders * (kSubFolders + 1), watched, watched < 1000 ? "yes" : "no");
    std::printf("| watches held | %zu (%zu before) | at most 8192 | %s |\n", held, before,
                held <= 8192 ? "yes" : "no");
    // The status values are in KiB, so dividing by 1024 gives MiB and the limit is 32 * 1024.
    std::printf(
        "| daemon resident memory gained | %.1f MiB (peak %.1f MiB, before %.1f MiB) | < 32 MiB | "
        "%s |\n",
        (rssAfter - rssBefore) / 1024.0, peak / 1024.0, rssBefore / 1024.0,
        (rssAfter - rssBefore) < 32 * 1024 ? "yes" : "no");
    // The temporary string lives until printf returns, which keeps its c_str() valid.
    std::printf("| rename into its last folder to notification | %s |  |  |\n",
                deepSeen ? (std::to_string(static_cast<int>(deepLatency)) + " ms").c_str()
                         : "not announced");
    return 0;
}
