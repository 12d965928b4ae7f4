// The autorun list: the programs the service manager starts on its own, as named by the
// launch-agent and launch-daemon property lists of the local machine, the system and every
// user home. Only the top level of each of those folders is read.
//
// What users put in their homes is theirs to make costly, so a gathering is bounded (entries
// per folder, bytes per file and in all, time) and runs on a worker (DTAutorunGatherer):
// what passes a bound is left out, never guessed at.
//
// Threading: collectAutorunPrograms is synchronous on the calling thread and shares nothing.
// A DTAutorunGatherer is made, used and destroyed on one thread; its completions run on that
// thread's run loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

class RunLoop;

// Where the launch folders are looked for.
struct DTAutorunRoots {
    std::string localLibrary = "/Library";
    std::string systemLibrary = "/System/Library";
    // Every directory directly inside it is a home.
    std::string users = "/Users";
};

struct DTAutorunBounds {
    // Entries looked at in one folder: the users folder and each launch folder.
    std::size_t entriesPerFolder = 4096;
    // A launch job larger than this is no launch job (real ones hold a few hundred bytes).
    std::uint64_t bytesPerFile = 1024 * 1024;
    // Launch-job bytes read by one gathering.
    std::uint64_t bytesInAll = 64ULL * 1024 * 1024;
    // One gathering, from its start.
    std::chrono::milliseconds time{10'000};
};

struct DTAutorunList {
    std::set<std::string> programs;
    // False when a bound left something out: the programs are then those that were read.
    bool complete = true;
};

// The absolute program paths ("Program", else the first of "ProgramArguments") of every
// readable launch property list, each once. Unreadable folders and malformed or unsuitable
// lists contribute nothing; no error is reported. The local and system libraries' launch
// folders are reached with TrustedPathResolver, and a job there that is a link is read
// where it leads when the folder can be changed by nobody but root (each further link on
// the way likewise); homes and what lies in them are reached without following any link,
// and a job there that is a link is not read (see plist::readFileAt), so what a user puts
// in a home never makes root open another place. Folders on a FUSE file system (which its user
// serves, and may never answer) are not read. cancelled, when set, ends the gathering early.
DTAutorunList collectAutorunPrograms(const DTAutorunRoots& roots, const DTAutorunBounds& bounds,
                                     const std::atomic<bool>* cancelled = nullptr);
std::set<std::string> collectAutorunPrograms(const DTAutorunRoots& roots = {});

// Gathers the list on a worker and answers later on the run loop. Requests made while a
// gathering runs wait for it and share its result; at most kMaxWaiting wait at once.
class DTAutorunGatherer {
  public:
    using Completion = std::function<void(const DTAutorunList& list)>;
    static constexpr std::size_t kMaxWaiting = 256;

    explicit DTAutorunGatherer(RunLoop& loop, DTAutorunRoots roots = {},
                               DTAutorunBounds bounds = {});
    DTAutorunGatherer(const DTAutorunGatherer&) = delete;
    DTAutorunGatherer& operator=(const DTAutorunGatherer&) = delete;
    // Ends a gathering in hand early and waits for it; completions not run are dropped.
    ~DTAutorunGatherer();

    // False (and completion dropped) when kMaxWaiting requests already wait.
    bool request(Completion completion);
    bool isGathering() const { return gathering_; }

  private:
    void finish(const DTAutorunList& list);

    RunLoop& loop_;
    DTAutorunRoots roots_;
    DTAutorunBounds bounds_;
    std::shared_ptr<bool> alive_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::vector<Completion> waiting_;
    bool gathering_ = false;
    std::thread worker_;
};
