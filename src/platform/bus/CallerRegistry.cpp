#include "platform/bus/CallerRegistry.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <utility>

#include "platform/base/ProcessStartTime.h"

// The bus's answer to one lookup.
struct CallerRegistryReply {
    static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*);
};

namespace {

// The request's own name travels with the slot, so that the reply finds its entry.
struct Asked {
    CallerRegistry* registry;
    std::string name;
};

void freeAsked(void* userdata) {
    delete static_cast<Asked*>(userdata);
}

// GetConnectionCredentials' a{sv}: UnixUserID and ProcessID; other keys are skipped.
std::optional<CallerCredentials> readCredentials(sd_bus_message* reply, const std::string& name) {
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) {
        return std::nullopt;
    }
    CallerCredentials credentials;
    credentials.busName = name;
    while (sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        if ((std::strcmp(key, "UnixUserID") == 0 || std::strcmp(key, "ProcessID") == 0) &&
            sd_bus_message_read(reply, "v", "u", &value) > 0) {
            if (key[0] == 'U') {
                credentials.uid = static_cast<uid_t>(value);
            } else {
                credentials.pid = static_cast<pid_t>(value);
            }
        } else if (sd_bus_message_skip(reply, "v") < 0) {
            return std::nullopt;
        }
        if (sd_bus_message_exit_container(reply) < 0) {
            return std::nullopt;
        }
    }
    if (credentials.pid) {
        credentials.startTime = processStartTime(*credentials.pid);
    }
    return credentials;
}

}  // namespace

CallerRegistry::~CallerRegistry() {
    for (auto& [name, lookup] : lookups_in_flight_) {
        sd_bus_slot_unref(lookup.slot);
    }
}

const CallerCredentials* CallerRegistry::find(const std::string& name) const {
    const auto it = known_.find(name);
    return it == known_.end() ? nullptr : &it->second;
}

const CallerCredentials* CallerRegistry::findOrAsk(const std::string& name) {
    if (const CallerCredentials* known = find(name);
        known != nullptr || name.empty() || lookups_in_flight_.contains(name)) {
        return known;
    }
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionCredentials", &error,
                                     &reply, "s", name.c_str());
    std::optional<CallerCredentials> credentials;
    if (r >= 0) {
        credentials = readCredentials(reply, name);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    ++lookups_;
    if (!credentials) {
        return nullptr;
    }
    return &(known_[name] = std::move(*credentials));
}

bool CallerRegistry::ready(const std::string& name) const {
    return !lookups_in_flight_.contains(name) && known_.contains(name);
}

bool CallerRegistry::hold(const std::string& name, std::function<void()> resume) {
    if (const auto it = lookups_in_flight_.find(name); it != lookups_in_flight_.end()) {
        if (it->second.waiting.size() >= kMaxWaitingPerName) {
            return false;
        }
        it->second.waiting.push_back(std::move(resume));
        return true;
    }
    auto asked = std::make_unique<Asked>(Asked{this, name});
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_method_async(
        bus_, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionCredentials", &CallerRegistryReply::onReply, asked.get(), "s", name.c_str());
    if (r < 0) {
        resume();  // nobody can tell: the call goes on without credentials
        return true;
    }
    sd_bus_slot_set_destroy_callback(slot, freeAsked);
    asked.release();  // the slot owns it now
    ++lookups_;
    auto& lookup = lookups_in_flight_[name];
    lookup.slot = slot;
    lookup.waiting.push_back(std::move(resume));
    return true;
}

int CallerRegistryReply::onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* asked = static_cast<Asked*>(userdata);
    asked->registry->answered(asked->name, readCredentials(m, asked->name));
    return 1;
}

void CallerRegistry::answered(const std::string& name,
                              std::optional<CallerCredentials> credentials) {
    const auto it = lookups_in_flight_.find(name);
    if (it == lookups_in_flight_.end()) {
        return;
    }
    // The slot is running this reply: unref'd after the waiting calls were taken out.
    std::deque<std::function<void()>> waiting = std::move(it->second.waiting);
    sd_bus_slot* slot = it->second.slot;
    lookups_in_flight_.erase(it);
    if (credentials) {
        // Only a name that was still there is kept: NameOwnerChanged, which forgets it, has
        // come before an error and will come after an answer.
        known_[name] = std::move(*credentials);
    }
    // In their order; a resumed call may hold more of the same name (they then wait anew).
    while (!waiting.empty()) {
        auto resume = std::move(waiting.front());
        waiting.pop_front();
        resume();
    }
    sd_bus_slot_unref(slot);
}

void CallerRegistry::forget(const std::string& name) {
    known_.erase(name);
    if (const auto it = lookups_in_flight_.find(name); it != lookups_in_flight_.end()) {
        sd_bus_slot_unref(it->second.slot);  // frees the Asked; its reply never runs
        lookups_in_flight_.erase(it);
    }
}
