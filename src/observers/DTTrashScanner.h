// The Trash observer's disk work: looking for bundles below a folder of a Trash, and reading
// the identifiers of the bundles it knows. Trash folders belong to users, so this runs on a
// background thread of its own, never on the main loop; results are handed back to the run
// loop that made the scanner, job by job, in the order the jobs were given.
//
// What a rescan finds: the bundles the bundle enumerator finds below the folder with maximum
// depth 2, as long as each lies at most three levels below its Trash folder and inside no
// other bundle; so the rule "a bundle three levels below a Trash folder is found, one four
// levels below is not, and nothing inside a bundle is" holds whichever folder of the Trash a
// change was reported in. Paths are resolved with TrustedPathResolver, so a link in a folder
// only root can change (/home -> /var/home) is followed and one a user can change (her
// Trash, or anything in it) is not; the walk then goes on from the resolved descriptor. A
// bundle whose "Contents" or "Info.plist" is a link is no bundle here.
//
// Threading: made, used and destroyed on one thread; completions run on its run loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/loop/RunLoop.h"

class DTTrashScanner {
  public:
    struct Step {
        enum class Kind { Rescan, Check };
        Kind kind = Kind::Check;
        std::string path;       // Rescan: the folder to look below
        std::string trashRoot;  // Rescan: the watched Trash folder holding it; empty if none
        // Rescan: the identifiers looked for; empty means every one.
        std::set<std::string> watched;

        friend bool operator==(const Step&, const Step&) = default;
    };
    struct Bundle {
        std::string path;
        std::string identifier;
        friend bool operator==(const Bundle&, const Bundle&) = default;
    };
    struct Result {
        std::vector<Bundle> bundles;  // Rescan: in the order of the walk
        // Check: the identifier now at each path asked about; nullopt when it holds no
        // bundle with a string identifier.
        std::map<std::string, std::optional<std::string>> identifiers;
    };
    using Completion = std::function<void(std::vector<Result> results)>;

    static constexpr std::int64_t kMaxDeep = 2;
    static constexpr std::size_t kMaxLevel = 3;
    // Bundles of a watched identifier one rescan reports; others are passed over and never
    // count, so unrelated bundles cannot hide the application.
    static constexpr std::size_t kMaxBundlesPerRescan = 1024;
    // Bundles one rescan looks at in all (reading their identifiers): what unrelated bundles
    // cost is bounded too.
    static constexpr std::size_t kMaxBundlesExaminedPerRescan = 16384;

    explicit DTTrashScanner(RunLoop& loop);
    DTTrashScanner(const DTTrashScanner&) = delete;
    DTTrashScanner& operator=(const DTTrashScanner&) = delete;
    // Waits for the job in hand; completions not yet run are dropped.
    ~DTTrashScanner();

    // Runs steps in order; a check covers known (the known bundles before the first step)
    // and the bundles that rescans of the same job found.
    void submit(std::vector<Step> steps, std::vector<std::string> known, Completion completion);

    // Gives up the rescans at or below folder of every job submitted so far (a volume being
    // unmounted must not be held busy): the one in hand stops at its next bundle, those
    // waiting find nothing there. Checks still run. Jobs submitted later are not affected.
    void abandon(const std::string& folder);

    // One step, on the calling thread; rescans add what they find to known. A rescan stops,
    // finding nothing more, once abandoned says so (asked between bundles).
    static Result run(const Step& step, std::vector<std::string>& known,
                      const std::function<bool()>& abandoned = {});

  private:
    struct Job {
        std::uint64_t id = 0;
        std::vector<Step> steps;
        std::vector<std::string> known;
        Completion completion;
    };
    void serve();
    bool isAbandoned(const Step& step, std::uint64_t job);

    RunLoop& loop_;
    std::shared_ptr<bool> alive_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::uint64_t submitted_ = 0;
    // Folders given up, each for the jobs up to the id it names; pruned as jobs end.
    std::vector<std::pair<std::string, std::uint64_t>> abandoned_;
    bool stopping_ = false;
    std::thread worker_;
};
