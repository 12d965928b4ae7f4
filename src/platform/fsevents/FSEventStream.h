// The FSEvents stand-in: a stream of directory-level change events for a set of root paths,
// gathered for a latency and delivered as one batch on the run loop it is scheduled on.
//
// A stream watches every directory at or below its roots through the process's event
// service (FSEventService.h, WatchedTree.h): the event's path is the directory whose entries
// changed, with the must-scan flag where the whole subtree below it must be looked at again
// (an event-queue overflow marks every root so), and the mount or unmount flag for a file
// system mounted or unmounted on or below a root. Identical events of one batch are
// delivered once, at the place of the first. Events are gathered from the stream's creation
// on, and delivered while it is started; a stopped stream keeps gathering and delivers what it
// gathered when started again, so stopping and starting misses nothing. Invalidating or destroying
// drops what was not yet delivered.
//
// Threading: made, scheduled, started, stopped and destroyed on the service's thread; the
// callback runs there, from the run loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/fsevents/FSEventService.h"
#include "platform/fsevents/WatchedTree.h"
#include "platform/loop/RunLoop.h"

inline constexpr std::uint32_t kFSEventStreamEventFlagNone = 0x00;
inline constexpr std::uint32_t kFSEventStreamEventFlagMustScanSubDirs = 0x01;
inline constexpr std::uint32_t kFSEventStreamEventFlagUserDropped = 0x02;
inline constexpr std::uint32_t kFSEventStreamEventFlagKernelDropped = 0x04;
inline constexpr std::uint32_t kFSEventStreamEventFlagEventIdsWrapped = 0x08;
inline constexpr std::uint32_t kFSEventStreamEventFlagHistoryDone = 0x10;
inline constexpr std::uint32_t kFSEventStreamEventFlagRootChanged = 0x20;
inline constexpr std::uint32_t kFSEventStreamEventFlagMount = 0x40;
inline constexpr std::uint32_t kFSEventStreamEventFlagUnmount = 0x80;

// Paths are delivered as string objects; the only creation flag there is here.
inline constexpr std::uint32_t kFSEventStreamCreateFlagUseCFTypes = 0x01;
// Events from the moment of creation on; no history is replayed.
inline constexpr std::uint64_t kFSEventStreamEventIdSinceNow = ~std::uint64_t{0};

class FSEventStream final : private WatchedTree::Listener {
  public:
    using Callback = std::function<void(const std::vector<std::string>& paths,
                                        const std::vector<std::uint32_t>& flags)>;

    // A stream over paths (empty or relative ones watch nothing), or null when the service
    // has no inotify instance or the since-when or flags are not the ones supported here.
    static std::unique_ptr<FSEventStream> create(
        const std::vector<std::string>& paths, std::uint64_t sinceWhen,
        std::chrono::microseconds latency, std::uint32_t flags, Callback callback,
        FSEventService& service = FSEventService::shared());

    FSEventStream(const FSEventStream&) = delete;
    FSEventStream& operator=(const FSEventStream&) = delete;
    ~FSEventStream() override;

    // Only the service's own loop can serve the stream; false for another.
    bool scheduleWithRunLoop(RunLoop& loop);
    // False when not scheduled or invalidated.
    bool start();
    void stop();
    // Stops for good and drops what was gathered.
    void invalidate();

    bool isStarted() const { return started_; }
    const std::vector<std::string>& paths() const { return paths_; }

  private:
    FSEventStream(std::vector<std::string> paths, std::chrono::microseconds latency,
                  Callback callback, FSEventService& service);
    void treeEvent(const std::string& path, std::uint32_t flags) override;
    void armDelivery();
    void deliver();

    std::vector<std::string> paths_;
    std::chrono::microseconds latency_;
    Callback callback_;
    FSEventService& service_;
    std::vector<std::shared_ptr<WatchedTree>> trees_;
    RunLoop* loop_ = nullptr;
    bool started_ = false;
    bool invalidated_ = false;
    std::vector<std::string> pendingPaths_;
    std::vector<std::uint32_t> pendingFlags_;
    std::unordered_set<std::string> pendingKeys_;
    EventSource delivery_;
};
