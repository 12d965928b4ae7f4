// flowctl: runs one operation flow of one operation, so that the flow can be timed as a whole
// process beside the standard tools.
//
//   flowctl [--workers N] copy SRC DST                (a trusted copy: everything kept)
//   flowctl [--workers N] delete PATH
//   flowctl [--workers N] chmod PATH OWNER GROUP FILEMODE DIRMODE
//                                                     (ids or names; modes in octal)
//   flowctl count PATH                                (prints the number of objects; the
//                                                      count alone, no flow run)
//
// --workers: the threads of each tree operation (DTOperationFlow::setWorkers); 1 is the
// one-thread walk, the default as many as the flow takes by itself.
//
// Exits 0 on success, 1 with the flow's error on standard error, 2 on a usage error.
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "files/DTOperationFlow.h"
#include "platform/loop/RunLoop.h"

namespace {

int usage() {
    std::fputs(
        "usage: flowctl [--workers N] copy SRC DST\n"
        "       flowctl [--workers N] delete PATH\n"
        "       flowctl [--workers N] chmod PATH OWNER GROUP FILEMODE DIRMODE\n"
        "       flowctl count PATH\n",
        stderr);
    return 2;
}

template <class T>
std::optional<T> parseNumber(std::string_view text, int base) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> parseOwner(const std::string& text) {
    if (auto id = parseNumber<std::uint32_t>(text, 10)) {
        return id;
    }
    const passwd* entry = ::getpwnam(text.c_str());
    return entry != nullptr ? std::optional<std::uint32_t>(entry->pw_uid) : std::nullopt;
}

std::optional<std::uint32_t> parseGroup(const std::string& text) {
    if (auto id = parseNumber<std::uint32_t>(text, 10)) {
        return id;
    }
    const group* entry = ::getgrnam(text.c_str());
    return entry != nullptr ? std::optional<std::uint32_t>(entry->gr_gid) : std::nullopt;
}

std::optional<std::uint16_t> parseMode(std::string_view text) {
    auto mode = parseNumber<std::uint16_t>(text, 8);
    return mode && *mode <= 07777 ? mode : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t workers = 0;
    if (argc >= 3 && std::string_view(argv[1]) == "--workers") {
        const auto parsed = parseNumber<std::size_t>(argv[2], 10);
        if (!parsed || *parsed == 0) {
            return usage();
        }
        workers = *parsed;
        argv += 2;
        argc -= 2;
    }
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    const std::string path = argv[2];
    if (command == "count") {
        // The count is a support operation of the flow, callable on any thread: it needs
        // neither a run loop nor a worker, whose start-up would dominate small trees.
        if (argc != 3) {
            return usage();
        }
        Error error;
        const std::uint64_t count = DTOperationFlow::countObjectsAtPath(path, &error);
        if (count == 0) {  // an empty path makes no walk: it names nothing
            const Error failure = error.domain.empty() ? Error::posix(ENOENT, path) : error;
            std::fprintf(stderr, "flowctl: %s\n", failure.describe().c_str());
            return 1;
        }
        std::printf("%llu\n", static_cast<unsigned long long>(count));
        return 0;
    }

    RunLoop::markMainThread();
    auto flow = DTOperationFlow::create();
    flow->setWorkers(workers);
    if (command == "copy" && argc == 4) {
        // Everything kept, as cp -a keeps it: the comparison is like with like.
        DTCopyEngine::Options options;
        options.trustedSource = true;
        flow->addCopyObjectOperation(path, argv[3], std::nullopt, false, options);
    } else if (command == "delete" && argc == 3) {
        flow->addDeleteObjectOperation(path, std::nullopt, false);
    } else if (command == "chmod" && argc == 7) {
        const auto owner = parseOwner(argv[3]);
        const auto group = parseGroup(argv[4]);
        const auto fileMode = parseMode(argv[5]);
        const auto directoryMode = parseMode(argv[6]);
        if (!owner || !group || !fileMode || !directoryMode) {
            return usage();
        }
        flow->addCHMODObjectOperation(path, *owner, *group, *fileMode, *directoryMode, true,
                                      std::nullopt, false);
    } else {
        return usage();
    }

    std::optional<Error> result;
    flow->runWithProgressCallback(
        [](double, const std::optional<std::string>&, const std::optional<plist::Dictionary>&) {},
        [&result](const std::optional<plist::Dictionary>&, const std::optional<Error>& error) {
            result = error;
            RunLoop::main().stop();
        });
    flow.reset();
    RunLoop::main().run();

    if (result) {
        std::fprintf(stderr, "flowctl: %s\n", result->describe().c_str());
        return 1;
    }
    return 0;
}
