/*
 * Keeps one event stream over a set of root paths and hands its events to a delegate. Each change
 * of the set builds a whole new stream, and the old one is dropped only once the new one is ready;
 * if that fails, the set is put back. Streams are scheduled on the run loop of the thread that
 * changes the paths.
 */
#include "observers/DTFSObserver.h"

#include <utility>

DTFSObserver::DTFSObserver(FSEventService& service) : service_(service) {}

DTFSObserver::~DTFSObserver() {
    // The stream's callback holds a pointer to this object, so the stream is ended before the
    // object goes.
    if (eventStream_) {
        eventStream_->stop();
        eventStream_->invalidate();
    }
}

bool DTFSObserver::addRootPath(const std::string& path) {
    if (rootPaths_.contains(path)) {
        return true;
    }
    rootPaths_.insert(path);
    if (reloadStream()) {
        return true;
    }
    rootPaths_.erase(path);
    return false;
}

bool DTFSObserver::removeRootPath(const std::string& path) {
    if (!rootPaths_.contains(path)) {
        return true;
    }
    rootPaths_.erase(path);
    if (reloadStream()) {
        return true;
    }
    rootPaths_.insert(path);
    return false;
}

bool DTFSObserver::run() {
    if (isRun_) {
        return true;
    }
    // With no paths there is no stream and run() still succeeds; isRun_ then makes
    // createEventStream start the stream of the first path added.
    if (eventStream_ && !eventStream_->start()) {
        return false;
    }
    isRun_ = true;
    return true;
}

void DTFSObserver::stop() {
    if (eventStream_ && isRun_) {
        eventStream_->stop();
    }
    isRun_ = false;
}

bool DTFSObserver::reloadStream() {
    std::unique_ptr<FSEventStream> stream;
    // After the last path is removed the new stream stays null, and the old one is simply dropped.
    if (!rootPaths_.empty()) {
        stream = createEventStream();
        if (!stream) {
            return false;
        }
    }
    // The new stream already watches: dropping the old one (and what it had gathered but not
    // delivered) leaves no gap.
    if (eventStream_) {
        eventStream_->stop();
        eventStream_->invalidate();
    }
    eventStream_ = std::move(stream);
    return true;
}

std::unique_ptr<FSEventStream> DTFSObserver::createEventStream() {
    const std::vector<std::string> paths(rootPaths_.begin(), rootPaths_.end());
    auto stream = FSEventStream::create(
        paths, kFSEventStreamEventIdSinceNow, kLatency, kFSEventStreamCreateFlagUseCFTypes,
        [this](const std::vector<std::string>& eventPaths,
               const std::vector<std::uint32_t>& eventFlags) {
            processEventPaths(eventPaths, eventFlags);
        },
        service_);
    if (!stream || !stream->scheduleWithRunLoop(RunLoop::current())) {
        return nullptr;
    }
    if (isRun_ && !stream->start()) {
        return nullptr;
    }
    return stream;
}

void DTFSObserver::processEventPaths(const std::vector<std::string>& paths,
                                     const std::vector<std::uint32_t>& flags) {
    for (std::size_t i = 0; i < paths.size() && i < flags.size(); ++i) {
        // The delegate may be cleared by one of its own calls.
        if (delegate_ == nullptr) {
            return;
        }
        // One flag out of kRecursiveFlags is enough to report the path as recursive.
        delegate_->fsObserver(*this, paths[i], (flags[i] & kRecursiveFlags) != 0);
    }
}
