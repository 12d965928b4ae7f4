// A stand-in for polkitd on the private bus, for unit tests: owns org.freedesktop.PolicyKit1
// and answers CheckAuthorization as the test says, on a thread of its own. It keeps what it
// was asked (subject name, action, flags). Integration tests use the real polkitd.
#pragma once

#include <systemd/sd-bus.h>

#include <mutex>
#include <string>
#include <vector>

#include "../platform/BusThread.h"
#include "rights/PolkitAuthority.h"

class FakePolkit {
  public:
    enum class Answer { Yes, No, Challenge, Hold };

    struct Asked {
        std::string subject;
        std::string action;
        std::uint32_t flags;
    };

    explicit FakePolkit(Answer answer) : answer_(answer) {
        thread_ = std::make_unique<BusThread>([this](BusConnection& connection) {
            connection.registerName(PolkitAuthority::kServiceName);
            sd_bus_add_object(connection.bus(), &slot_,
                              std::string(PolkitAuthority::kObjectPath).c_str(),
                              &FakePolkit::onCall, this);
            return std::vector<BusConnection::Export>{};
        });
    }
    ~FakePolkit() {
        thread_->sync([this](BusConnection&) {
            for (sd_bus_message* m : held_) {
                sd_bus_message_unref(m);
            }
            held_.clear();
            slot_ = sd_bus_slot_unref(slot_);
        });
        thread_.reset();
    }

    void setAnswer(Answer answer) {
        thread_->sync([&](BusConnection&) { answer_ = answer; });
    }
    std::vector<Asked> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    std::size_t held() {
        std::size_t count = 0;
        thread_->sync([&](BusConnection&) { count = held_.size(); });
        return count;
    }
    // Answers every held check with yes (true) or no.
    void release(bool yes) {
        thread_->sync([&](BusConnection&) {
            for (sd_bus_message* m : held_) {
                reply(m, yes, false);
                sd_bus_message_unref(m);
            }
            held_.clear();
        });
    }

  private:
    static void reply(sd_bus_message* m, bool authorized, bool challenge) {
        sd_bus_reply_method_return(m, "(bba{ss})", authorized, challenge, 0);
    }

    static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakePolkit*>(userdata);
        if (sd_bus_message_is_method_call(m, nullptr, "CheckAuthorization") <= 0) {
            return 0;
        }
        const char* kind = nullptr;
        const char* key = nullptr;
        const char* name = nullptr;
        const char* action = nullptr;
        std::uint32_t flags = 0;
        if (sd_bus_message_enter_container(m, 'r', "sa{sv}") < 0 ||
            sd_bus_message_read(m, "s", &kind) < 0 ||
            sd_bus_message_read(m, "a{sv}", 1, &key, "s", &name) < 0 ||
            sd_bus_message_exit_container(m) < 0 || sd_bus_message_read(m, "s", &action) < 0 ||
            sd_bus_message_skip(m, "a{ss}") < 0 || sd_bus_message_read(m, "u", &flags) < 0) {
            return sd_bus_reply_method_errorf(m, "org.freedesktop.PolicyKit1.Error.Failed",
                                              "bad request");
        }
        {
            std::lock_guard lock(self->mutex_);
            self->asked_.push_back({std::string(kind) + ":" + name, action, flags});
        }
        switch (self->answer_) {
            case Answer::Yes:
                reply(m, true, false);
                break;
            case Answer::No:
                reply(m, false, false);
                break;
            case Answer::Challenge:
                reply(m, false, true);
                break;
            case Answer::Hold:
                self->held_.push_back(sd_bus_message_ref(m));
                break;
        }
        return 1;
    }

    Answer answer_;
    sd_bus_slot* slot_ = nullptr;
    std::vector<sd_bus_message*> held_;  // the thread's only
    std::mutex mutex_;
    std::vector<Asked> asked_;
    std::unique_ptr<BusThread> thread_;  // last: stops first
};
