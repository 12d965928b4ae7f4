// The copy engine's workers (see DTCopyEngine.h and DTTreeCopy.h): how many a tree takes, the
// first pass and the copy of a large tree's contents handed to them, the status reported from
// the engine's loop meanwhile, and their end.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "files/DTCopyEngine.h"
#include "files/DTCopyEngineParts.h"
#include "fsenum/DTTreeWalk.h"
#include "platform/loop/RunLoop.h"
#include "platform/loop/WorkGroup.h"

using namespace copyengine;

std::size_t DTCopyEngine::workersForTree() const {
    if (!S_ISDIR(source_.info.st_mode) || options_.workers == 1 || barredFolder_) {
        return 1;
    }
    const std::size_t perWorker = DTTreeCopy::descriptorsPerWorker(deepest_);
    if (options_.workers > 1) {
        return std::min(options_.workers, WorkGroup::descriptorBound(perWorker));
    }
    return std::min(WorkGroup::workersFor(perWorker),
                    std::max<std::size_t>(objects_ / kObjectsPerWorker, 1));
}

// Runs job on a group of workers, while the loop reports the status; done runs on this
// thread once job has returned. False, and nothing started, when no thread could be had.
bool DTCopyEngine::startGroup(std::size_t workers,
                              std::function<std::optional<Error>(WorkGroup&)> job,
                              void (DTCopyEngine::*done)(const std::optional<Error>&)) {
    group_ = std::make_unique<WorkGroup>(workers);
    workersFor_ = std::make_shared<DTCopyEngine*>(this);
    RunLoop* const loop = loop_;
    auto failure =
        group_->start([job = std::move(job), group = group_.get()] { return job(*group); },
                      [loop, engine = workersFor_, done](const std::optional<Error>& error) {
                          loop->perform([engine, error, done] {
                              if (*engine != nullptr) {
                                  ((*engine)->*done)(error);
                              }
                          });
                      });
    if (failure) {
        stopWorkers();
        return false;
    }
    timer_->invalidate();
    timer_ = loop_->addTimer(
        std::max<std::chrono::microseconds>(interval_ / 4, std::chrono::milliseconds(1)),
        [this](Timer&) { reportWorkersStatus(); });
    return true;
}

// The first pass has met enough objects for workers to take over: they walk the whole tree
// again. False when they cannot (the first pass goes on here).
bool DTCopyEngine::startSurvey() {
    const std::size_t workers =
        options_.workers > 1
            ? std::min(options_.workers,
                       WorkGroup::descriptorBound(DTTreeWalk::kDescriptorsPerWorker))
            : WorkGroup::workersFor(DTTreeWalk::kDescriptorsPerWorker);
    if (workers < 2) {
        return false;
    }
    treeProgress_ = std::make_unique<DTTreeCopy::Progress>();
    census_ = std::make_unique<DTTreeCopy::Census>();
    auto job = [census = census_.get(), progress = treeProgress_.get(), path = source_.path,
                trusted = options_.trustedSource](WorkGroup& group) {
        return DTTreeCopy::survey(group, path, trusted, *census, *progress);
    };
    if (!startGroup(workers, std::move(job), &DTCopyEngine::surveyDone)) {
        return false;
    }
    stack_.clear();
    objects_ = 0;
    status_.totalBytes = 0;
    return true;
}

void DTCopyEngine::surveyDone(const std::optional<Error>& error) {
    status_.totalBytes = census_->bytes.load();
    objects_ = census_->objects.load();
    deepest_ = census_->deepest.load();
    barredFolder_ = barredFolder_ || census_->barred.load();
    stopWorkers();
    if (error) {
        fail(static_cast<int>(error->code), error->filePath());
        return;
    }
    preflighting_ = false;
    topDone_ = false;
    workers_ = workersForTree();
    timer_->invalidate();
    timer_ = loop_->addTimer(std::chrono::microseconds(0), [this](Timer&) { slice(); });
}

// Hands the contents of the top folder, made and open at the stack's bottom, to the workers;
// the loop reports the status until they are done. False when they took it.
bool DTCopyEngine::startWorkers() {
    Frame& top = stack_.front();
    treeProgress_ = std::make_unique<DTTreeCopy::Progress>();
    treeCopy_ = std::make_unique<DTTreeCopy>(rules_, links_, top.destination.get(),
                                             useCopyFileRange_, *treeProgress_);
    auto job = [copy = treeCopy_.get(), source = top.source.get(),
                path = top.path](WorkGroup& group) { return copy->copyTop(group, source, path); };
    if (!startGroup(workers_, std::move(job), &DTCopyEngine::workersDone)) {
        treeCopy_.reset();
        treeProgress_.reset();
        return true;  // no thread to be had: this one copies on, in slices
    }
    return false;
}

void DTCopyEngine::reportWorkersStatus() {
    if (std::chrono::steady_clock::now() - lastStatus_ < interval_) {
        return;
    }
    if (census_) {
        status_.totalBytes = census_->bytes.load();
    } else {
        status_.completedBytes = treeProgress_->completed();
    }
    status_.currentItem = treeProgress_->take(status_.currentItem.value_or(source_.path));
    emit(preflighting_ ? Stage::Preflighting : Stage::Running);
}

// On the engine's thread, once the workers have returned.
void DTCopyEngine::workersDone(const std::optional<Error>& error) {
    status_.completedBytes = treeProgress_->completed();
    stopWorkers();
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    if (error) {
        fail(static_cast<int>(error->code), error->filePath());
        return;
    }
    if (popDirectory()) {  // the top folder's metadata, and its name
        finish();
    }
}

void DTCopyEngine::stopWorkers() {
    if (!group_) {
        return;
    }
    group_->stop(Error::posix(ECANCELED));
    group_->wait();
    group_.reset();  // first: its threads are done with what goes below
    treeCopy_.reset();
    census_.reset();
    treeProgress_.reset();
    *workersFor_ = nullptr;
    workersFor_.reset();
}
