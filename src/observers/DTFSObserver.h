// Watches a changing set of directory trees (root paths) with a file-system event stream and
// tells one delegate, for each reported event, which directory changed and whether the whole
// subtree below it must be examined again. It keeps no knowledge of what changed inside a
// directory: the delegate rescans.
//
// Roots are exact strings: the same directory written two ways is two roots. Every change of
// the roots rebuilds the stream; the new stream watches before the old one is dropped, so a
// rebuild never opens a window in which a change goes unseen (the roots that stay keep their
// watches). An empty root watches nothing.
//
// Threading: main thread only. The stream is scheduled on the run loop of the thread that
// builds it, and the delegate is called from that loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/fsevents/FSEventStream.h"

class DTFSObserver;

class DTFSObserverDelegate {
  public:
    virtual ~DTFSObserverDelegate() = default;
    virtual void fsObserver(DTFSObserver& observer, const std::string& pathChanged,
                            bool recursive) = 0;
};

class DTFSObserver {
  public:
    // Events are gathered for this long and delivered as one batch.
    static constexpr std::chrono::microseconds kLatency{100000};
    // An event with any of these flags asks for its whole subtree to be examined again.
    static constexpr std::uint32_t kRecursiveFlags = kFSEventStreamEventFlagMustScanSubDirs |
                                                     kFSEventStreamEventFlagMount |
                                                     kFSEventStreamEventFlagUnmount;

    // No roots, no stream, not running. Streams draw on service.
    explicit DTFSObserver(FSEventService& service = FSEventService::shared());
    DTFSObserver(const DTFSObserver&) = delete;
    DTFSObserver& operator=(const DTFSObserver&) = delete;
    // Stops and releases the stream; the delegate is not called.
    ~DTFSObserver();

    bool addRootPath(const std::string& path);
    bool removeRootPath(const std::string& path);
    const std::set<std::string>& rootPaths() const { return rootPaths_; }

    bool run();
    void stop();
    bool isRun() const { return isRun_; }

    DTFSObserverDelegate* delegate() const { return delegate_; }
    // Not owned: the delegate must outlive its registration.
    void setDelegate(DTFSObserverDelegate* delegate) { delegate_ = delegate; }

    // Rebuilds the stream for the current roots; false leaves the current one in place.
    bool reloadStream();
    std::unique_ptr<FSEventStream> createEventStream();
    void processEventPaths(const std::vector<std::string>& paths,
                           const std::vector<std::uint32_t>& flags);

    // The current stream, or null while there are no roots.
    const FSEventStream* eventStream() const { return eventStream_.get(); }

  private:
    FSEventService& service_;
    std::set<std::string> rootPaths_;
    std::unique_ptr<FSEventStream> eventStream_;
    bool isRun_ = false;
    DTFSObserverDelegate* delegate_ = nullptr;
};
