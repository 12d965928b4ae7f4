// Running the test thread's loop while real file-system events arrive, and recording what a
// stream or an observer reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/loop/RunLoop.h"

namespace testloop {

using namespace std::chrono_literals;

// Guards against a hang, not a measure: every wait ends far sooner when things work.
inline constexpr auto kGuard = 30s;

// Runs the calling thread's loop until done() holds or the guard passes; done() afterwards.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds guard =
                         std::chrono::duration_cast<std::chrono::milliseconds>(kGuard)) {
    RunLoop& loop = RunLoop::current();
    const auto deadline = std::chrono::steady_clock::now() + guard;
    auto timer = loop.addTimer(std::chrono::milliseconds(2), [&](Timer&) {
        if (done() || std::chrono::steady_clock::now() > deadline) {
            loop.stop();
        }
    });
    loop.run();
    timer->invalidate();
    return done();
}

// Runs a shell command line (paths in the tests are quoted by the callers).
inline void sh(const std::string& line) {
    if (std::system(line.c_str()) != 0) {
        throw std::runtime_error("failed: " + line);
    }
}

struct Event {
    std::string path;
    std::uint32_t flags = 0;
    friend bool operator==(const Event&, const Event&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Event& event) {
    return out << event.path << " (" << event.flags << ")";
}

inline bool contains(const std::vector<Event>& events, const Event& event) {
    for (const auto& e : events) {
        if (e == event) {
            return true;
        }
    }
    return false;
}

}  // namespace testloop
