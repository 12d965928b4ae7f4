/*
 * Collects directory events from the WatchedTree of each root and passes them to the callback in
 * batches. treeEvent fills two parallel vectors, the first event of a batch arms the timer, and
 * deliver empties the pending state before it calls out. scheduleWithRunLoop has to come before
 * start, because the timer is armed on the loop it stores.
 */
#include "platform/fsevents/FSEventStream.h"

#include <utility>

std::unique_ptr<FSEventStream> FSEventStream::create(const std::vector<std::string>& paths,
                                                     std::uint64_t sinceWhen,
                                                     std::chrono::microseconds latency,
                                                     std::uint32_t flags, Callback callback,
                                                     FSEventService& service) {
    if (sinceWhen != kFSEventStreamEventIdSinceNow ||
        (flags & ~kFSEventStreamCreateFlagUseCFTypes) != 0 || !service.isAvailable()) {
        return nullptr;
    }
    std::unique_ptr<FSEventStream> stream(
        new FSEventStream(paths, latency, std::move(callback), service));
    // A tree may report while it is being built, so treeEvent can run before create returns;
    // started_ is still false then, and the event waits without touching the null loop_.
    for (const auto& path : stream->paths_) {
        stream->trees_.push_back(service.tree(path, stream.get()));
    }
    return stream;
}

FSEventStream::FSEventStream(std::vector<std::string> paths, std::chrono::microseconds latency,
                             Callback callback, FSEventService& service)
    : paths_(std::move(paths)),
      latency_(latency),
      callback_(std::move(callback)),
      service_(service) {}

FSEventStream::~FSEventStream() {
    invalidate();
}

bool FSEventStream::scheduleWithRunLoop(RunLoop& loop) {
    if (&loop != &service_.loop() || invalidated_) {
        return false;
    }
    loop_ = &loop;
    return true;
}

bool FSEventStream::start() {
    if (loop_ == nullptr || invalidated_) {
        return false;
    }
    if (!started_) {
        started_ = true;
        if (!pendingPaths_.empty()) {
            armDelivery();
        }
    }
    return true;
}

void FSEventStream::stop() {
    started_ = false;
    delivery_.reset();
}

void FSEventStream::invalidate() {
    stop();
    invalidated_ = true;
    // Trees are shared and may outlive this stream, so the raw listener pointer has to be taken
    // out of each.
    for (const auto& tree : trees_) {
        tree->removeListener(this);
    }
    trees_.clear();
    pendingPaths_.clear();
    pendingFlags_.clear();
    pendingKeys_.clear();
}

void FSEventStream::treeEvent(const std::string& path, std::uint32_t flags) {
    if (invalidated_) {
        return;
    }
    // The NUL keeps path and flags apart: without it "/a" with 16 and "/a1" with 6 would both give
    // "/a16".
    std::string key = path;
    key.push_back('\0');
    key += std::to_string(flags);
    if (!pendingKeys_.insert(std::move(key)).second) {
        return;
    }
    pendingPaths_.push_back(path);
    pendingFlags_.push_back(flags);
    // Later events join the armed batch without postponing it.
    if (started_ && !delivery_) {
        armDelivery();
    }
}

void FSEventStream::armDelivery() {
    delivery_ = loop_->after(latency_, [this] { deliver(); });
}

void FSEventStream::deliver() {
    // The callback may stop, rebuild or destroy this stream: nothing is touched after it.
    delivery_.reset();
    std::vector<std::string> paths = std::exchange(pendingPaths_, {});
    std::vector<std::uint32_t> flags = std::exchange(pendingFlags_, {});
    pendingKeys_.clear();
    if (!paths.empty()) {
        // A copy, because destroying the stream inside the call would destroy callback_ while it
        // runs.
        const Callback callback = callback_;
        callback(paths, flags);
    }
}
