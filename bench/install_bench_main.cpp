// install_bench: a whole install flow of the deploy map over a large fixture bundle, against a
// shell script doing the same deletes, copies, directory creations and mode and owner changes
// with the standard tools (rm -rf, cp -a, mkdir, chown -R, find -exec chmod), in one run, at the
// flow worker's priority. The map's folders are redirected into a scratch directory; the map itself
// is the product's.
//
//   install_bench [--dir DIR] [--files N] [--big-mib M] [--repeat R]
//
// Prints for a fresh install and for an install over an existing one the median over R runs
// (engine and script alternating which goes first) of the engine's time, the script's time,
// their ratio (engine / script; the goal is at most 0.5 fresh and 0.6 over), and the time from the
// end of the flow's last operation to the did-finish notification.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/ShellRunner.h"
#include "install/DTDeployMap.h"
#include "install/DTDeployProcess.h"
#include "install/DTErrorValue.h"
#include "platform/loop/DispatchQueue.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/loop/RunLoop.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Neither install nor uninstall: the run ends without the post-install sequence.
constexpr DTDeployProcessType kBenchType = 7;

struct Options {
    std::string dir = "/var/tmp";
    int files = 20000;
    int bigMiB = 64;
    int repeat = 3;
};

void writeFile(const std::string& path, std::size_t size, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(std::min<std::size_t>(size, 1 << 20), 'z');
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    out.close();
    ::chmod(path.c_str(), mode);
}

// Resources shaped like the product's: executables and kext bundles in bin, many small base
// files, a few large ones.
void makeResources(const std::string& res, const Options& options) {
    for (const char* exe :
         {"zentu-configd", "zentu-filecheck", "zentu-se", "zentu-vanta", "zentu-update",
          "zentu-ctl", "zentu-esagent", "zentu-netcheck", "zentu-firewall", "zentu-gated",
          "zentu-cloudd", "zentu-maild", "zentu-lookupd"}) {
        writeFile(res + "/bin/" + exe, 256 * 1024, 0700);
    }
    for (const char* kext : {"ZentuMonitor.kext", "ZentuMonitorMaverick.kext",
                             "ZentuNetMonitor.kext", "ZentuNetMonitorMaverick.kext"}) {
        writeFile(res + "/bin/" + kext + "/Contents/Info.plist", 2048, 0600);
        writeFile(res + "/bin/" + kext + "/Contents/MacOS/binary", 128 * 1024, 0600);
    }
    writeFile(res + "/bin/ZentuGUIAgent.app/Contents/MacOS/ZentuGUIAgent", 1 << 20, 0600);
    for (int i = 0; i < options.files; ++i) {
        writeFile(res + "/bases/d" + std::to_string(i / 500) + "/b" + std::to_string(i),
                  512 + static_cast<std::size_t>(i % 16) * 512, 0600);
    }
    for (int i = 0; i < 4; ++i) {
        writeFile(res + "/bases/big" + std::to_string(i),
                  static_cast<std::size_t>(options.bigMiB) * 1024 * 1024 / 4, 0600);
    }
    for (const char* folder : {"lib", "zxs", "templates", "mail"}) {
        for (int i = 0; i < 50; ++i) {
            writeFile(res + "/" + folder + "/f" + std::to_string(i), 8192, 0600);
        }
    }
    writeFile(res + "/version.zvl", 64, 0600);
    writeFile(res + "/zentu.ini", 512, 0600);
    writeFile(res + "/com.zentu.pro.guiagent.plist", 512, 0600);
    writeFile(res + "/com.zentu.pro.configd.plist", 512, 0600);
}

// The map's folders inside root, and the resources.
DTVariablesDictionary variablesFor(const std::string& root, const std::string& resources) {
    fs::create_directories(root + "/Application Support");
    fs::create_directories(root + "/LaunchDaemons");
    return {
        {"RESOURCES", resources},
        {"APP_SUPPORT", root + "/Application Support/Zentu"},
        {"LAUNCH_AGENTS", root + "/LaunchAgents"},
        {"LAUNCH_DAEMONS", root + "/LaunchDaemons"},
    };
}

struct EngineTimes {
    double total = 0;
    double lastOperationToDidFinish = 0;
};

EngineTimes runEngine(DTDeployProcess& process, const DTVariablesDictionary& variables,
                      const std::string& bundle) {
    // The install's own flow: the bundle check first, then the map with trusted copies (the
    // bundle is root's, as the script's cp -a keeps everything).
    auto flow = DTDeployProcess::makeInstallFlow(variables, bundle, false);
    // Marks the moment the last map operation has ended; does nothing itself.
    Clock::time_point lastOperationEnd;
    flow->addOperation(
        [&](const DTOperationProgressCallback&, const std::optional<plist::Dictionary>&) {
            lastOperationEnd = Clock::now();
            return std::optional<Error>();
        },
        std::nullopt, true);
    Clock::time_point didFinish;
    auto subscription = NotificationCenter::defaultCenter().addObserver(
        DTDeployProcessDidFinishNotification, &process, [&](const Notification& note) {
            didFinish = Clock::now();
            RunLoop::main().stop();
            if (const auto error = note.userInfo.find(std::string(DTDeployProcessErrorKey));
                error != note.userInfo.end()) {
                const auto failure = errorFromValue(error->second);
                std::fprintf(stderr, "install_bench: the install failed: %s\n",
                             failure ? failure->describe().c_str() : "?");
                std::exit(1);
            }
        });
    const auto start = Clock::now();
    if (!process.runOperationFlow(std::move(flow), kBenchType, ::getpid())) {
        std::fputs("install_bench: the run did not start\n", stderr);
        std::exit(1);
    }
    RunLoop::main().run();
    return {std::chrono::duration<double>(didFinish - start).count(),
            std::chrono::duration<double>(didFinish - lastOperationEnd).count()};
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::string octal(unsigned mode) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04o", mode);
    return buffer;
}

// The same operations as standard tools in one shell script.
std::string scriptFor(const DTVariablesDictionary& variables) {
    using Kind = DTDeployOperation::Kind;
    std::string script;
    for (const auto& op :
         DTDeployMap::operationsForMap(DTDeployMap::deployMap(), variables, false, false)) {
        const std::string path = quoted(op.path);
        switch (op.kind) {
            case Kind::Delete:
                script += "rm -rf -- " + path + "\n";
                break;
            case Kind::Copy:
                script +=
                    "[ -e " + path + " ] || cp -a -- " + quoted(op.source) + " " + path + "\n";
                break;
            case Kind::MakeDirectory:
                script += "mkdir -m 0755 -- " + path + " 2>/dev/null\n";
                break;
            case Kind::Symlink:
                script += "ln -s -- " + quoted(op.source) + " " + path + "\n";
                break;
            case Kind::CHMOD: {
                const std::string ids = std::to_string(op.owner) + ":" + std::to_string(op.group);
                if (op.recursive) {
                    script += "chown -R " + ids + " -- " + path + " 2>/dev/null && find " + path +
                              " -type d -exec chmod " + octal(op.directoryMode) + " {} + && find " +
                              path + " ! -type d -exec chmod " + octal(op.fileMode) + " {} +\n";
                } else {
                    script += "chown " + ids + " -- " + path + " 2>/dev/null && chmod " +
                              octal(op.fileMode) + " -- " + path + " 2>/dev/null\n";
                }
                break;
            }
        }
    }
    return script;
}

// At the flow worker's priority, as the engine's operations run: on a busy machine work at two
// priorities would measure the scheduler.
double runScript(const std::string& script) {
    const std::string line =
        "nice -n " + std::to_string(BackgroundQueue::kNice) + " ionice -c 2 -n " +
        std::to_string(BackgroundQueue::kIoPriorityLevel) + " /bin/sh -c " + quoted(script);
    const auto start = Clock::now();
    ShellRunner::run(line);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void readAll(const std::string& folder) {
    std::vector<char> buffer(1 << 20);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--dir") {
            options.dir = argv[i + 1];
        } else if (flag == "--files") {
            options.files = std::atoi(argv[i + 1]);
        } else if (flag == "--big-mib") {
            options.bigMiB = std::atoi(argv[i + 1]);
        } else if (flag == "--repeat") {
            options.repeat = std::max(1, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: %s [--dir DIR] [--files N] [--big-mib M] [--repeat R]\n",
                         argv[0]);
            return 2;
        }
    }
    RunLoop::markMainThread();
    std::string work = options.dir + "/install-bench.XXXXXX";
    if (::mkdtemp(work.data()) == nullptr) {
        std::perror("install_bench: mkdtemp");
        return 1;
    }
    const std::string resources = work + "/Zentu.app/Contents/Resources";
    makeResources(resources, options);
    readAll(resources);
    const auto engineVariables = variablesFor(work + "/engine", resources);
    const auto scriptVariables = variablesFor(work + "/script", resources);
    const std::string script = scriptFor(scriptVariables);

    DTDeployProcess process;
    std::printf("install of %d small files and %d MiB in large ones, median of %d%s\n",
                options.files, options.bigMiB, options.repeat,
                ::geteuid() == 0 ? "" : " (not root: owner changes fail)");
    struct Samples {
        std::vector<double> engine, script, handoff;
    };
    Samples fresh, over;
    const auto timeEngine = [&](Samples& samples) {
        ::sync();
        const EngineTimes times = runEngine(process, engineVariables, work + "/Zentu.app");
        samples.engine.push_back(times.total);
        samples.handoff.push_back(times.lastOperationToDidFinish);
    };
    const auto timeScript = [&](Samples& samples) {
        ::sync();
        samples.script.push_back(runScript(script));
    };
    for (int i = 0; i < options.repeat; ++i) {
        const bool engineFirst = i % 2 == 0;
        std::error_code ignored;
        fs::remove_all(work + "/engine/Application Support/Zentu", ignored);
        fs::remove_all(work + "/script/Application Support/Zentu", ignored);
        for (Samples* samples : {&fresh, &over}) {
            if (engineFirst) {
                timeEngine(*samples);
                timeScript(*samples);
            } else {
                timeScript(*samples);
                timeEngine(*samples);
            }
        }
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    for (const auto& [round, samples] :
         {std::pair<const char*, const Samples*>{"fresh install", &fresh},
          {"install over an existing one", &over}}) {
        const double engine = median(samples->engine);
        const double shell = median(samples->script);
        std::printf(
            "%-30s engine %.3f s, script %.3f s, ratio %.2f (goal <= %.1f); "
            "last operation to did-finish %.1f us\n",
            round, engine, shell, engine / shell, samples == &fresh ? 0.5 : 0.6,
            median(samples->handoff) * 1e6);
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
