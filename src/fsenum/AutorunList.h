// The autorun list: the programs the service manager starts on its own. As on macOS, those
// named by the launch-agent and launch-daemon property lists of the local machine, the
// system and every user home (only the top level of each of those folders is read); on
// Linux also what systemd starts on its own, the programs of the units enabled in the
// system manager (asked of it when it runs, else read from its folders) and in every home's
// user manager (read from the home's folders and the global user-unit folders), and the
// programs of the desktop's autostart entries (/etc/xdg/autostart and every home's
// ~/.config/autostart).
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

#include "fsenum/BoundedReads.h"

class RunLoop;

// Where the launch folders, unit folders and autostart entries are looked for.
struct DTAutorunRoots {
    std::string localLibrary = "/Library";
    std::string systemLibrary = "/System/Library";
    // Every directory directly inside one of these is a home.
    std::vector<std::string> users = {"/Users", "/home"};
    // The system manager's folders: where enablement links live, and where unit files are
    // looked up, first first.
    std::vector<std::string> systemUnitConfig = {"/etc/systemd/system", "/run/systemd/system"};
    std::vector<std::string> systemUnitSearch = {"/etc/systemd/system", "/run/systemd/system",
                                                 "/usr/local/lib/systemd/system",
                                                 "/usr/lib/systemd/system", "/lib/systemd/system"};
    // Every user manager's: global enablement, and the global unit folders (a home's
    // ~/.config/systemd/user comes first, its ~/.local/share/systemd/user after the first).
    std::vector<std::string> userUnitConfig = {"/etc/systemd/user"};
    std::vector<std::string> userUnitSearch = {"/etc/systemd/user", "/usr/local/lib/systemd/user",
                                               "/usr/lib/systemd/user"};
    std::string autostart = "/etc/xdg/autostart";
    // Ask the system manager over its bus when it runs; its folders are read otherwise.
    bool askSystemManager = true;
};

struct DTAutorunList {
    std::set<std::string> programs;
    // False when a bound left something out: the programs are then those that were read.
    bool complete = true;
};

// The absolute program paths ("Program", else the first of "ProgramArguments") of every
// readable launch property list, and the programs of the enabled units and autostart
// entries, each once. Unreadable folders and malformed or unsuitable files contribute
// nothing; no error is reported. The local and system libraries' launch folders are reached
// with TrustedPathResolver, and a job there that is a link is read where it leads when the
// folder can be changed by nobody but root (each further link on the way likewise); homes
// and what lies in them are reached without following any link, and a file there that is a
// link is not read, so what a user puts in a home never makes root open another place. A
// launch property list is read only when it belongs to the folder's owner, or to root alone
// (OwnedPropertyList.h), so a hard link to someone else's job gives nothing. Folders on a
// FUSE file system (which its user serves, and may never answer) are not read. cancelled,
// when set, ends the gathering early.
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
