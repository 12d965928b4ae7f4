/*
 * Answers whether two kernel extensions are loaded, registered or allowed, and runs a two-stage
 * wait on timers that ends in one shell command. The registered and allowed queries look at the
 * loaded list first and turn to the policy rows only when that does not settle it. The
 * registration timer hands over to observe, whose own timer repeats the allowed query until it
 * holds and then runs the command.
 */
#include "kext/DTKextsObserver.h"

#include <charconv>
#include <cstdlib>

#include "kext/KextManager.h"
#include "commands/ShellRunner.h"
#include "kext/DTKextIdentifiers.h"
#include "kext/XNTKextPolicyDB.h"

namespace {

// A period in whole milliseconds, used only when it shortens the default.
void shortenFrom(std::string_view text, std::chrono::microseconds& period) {
    long long milliseconds = 0;
    const auto [end, failure] =
        std::from_chars(text.data(), text.data() + text.size(), milliseconds);
    // The whole text must be a positive number that fits: "500x", "-3" and an out-of-range value
    // all leave the period as it was.
    if (failure != std::errc() || end != text.data() + text.size() || milliseconds <= 0) {
        return;
    }
    const std::chrono::microseconds wanted = std::chrono::milliseconds(milliseconds);
    if (wanted < period) {
        period = wanted;
    }
}

std::string maverick(std::string_view bundleID) {
    return std::string(bundleID) + std::string(kMaverickSuffix);
}

}  // namespace

DTKextsObserver::Settings DTKextsObserver::defaultSettings() {
    Settings settings;
    const char* periods = std::getenv(std::string(kTestPeriodsVariable).c_str());
    if (periods != nullptr) {
        const std::string_view text(periods);
        // With "200,20000" the registration period becomes 200 ms and the allowance period stays
        // at 10 s; without a comma both keep their defaults.
        const std::size_t comma = text.find(',');
        if (comma != std::string_view::npos) {
            shortenFrom(text.substr(0, comma), settings.registrationPeriod);
            shortenFrom(text.substr(comma + 1), settings.allowancePeriod);
        }
    }
    return settings;
}

// The constructor is private, so std::make_shared cannot reach it; waitForKextsRegistration needs
// the shared ownership for shared_from_this.
std::shared_ptr<DTKextsObserver> DTKextsObserver::create(Settings settings) {
    return std::shared_ptr<DTKextsObserver>(new DTKextsObserver(std::move(settings)));
}

DTKextsObserver::~DTKextsObserver() {
    // The timer's action holds a bare this, and dropping the pointer alone would not stop a timer
    // the run loop still keeps, so it is invalidated first.
    if (watchdogTimer_ && watchdogTimer_->isValid()) {
        watchdogTimer_->invalidate();
    }
    watchdogTimer_.reset();
}

std::set<std::string, std::less<>> DTKextsObserver::loadedKexts() const {
    const std::vector<std::string> list =
        settings_.loadedKexts ? settings_.loadedKexts() : KextManager::loadedKextList();
    return {list.begin(), list.end()};
}

void DTKextsObserver::enumeratePolicyRows(
    const std::function<void(const std::string&, bool, bool&)>& visitor) const {
    XNTKextPolicyReader* reader =
        settings_.policyReader ? settings_.policyReader() : XNTKextPolicyDB::sharedDB();
    // Without a reader no row is visited, so only a loaded kext can count as registered or
    // allowed.
    if (reader != nullptr) {
        reader->enumirateKexts(visitor);
    }
}

bool DTKextsObserver::isKextsLoaded() const {
    const auto loaded = loadedKexts();
    for (const std::string& bundleID :
         {std::string(kGuardKextBundleID), std::string(kGateKextBundleID),
          maverick(kGuardKextBundleID), maverick(kGateKextBundleID)}) {
        if (loaded.contains(bundleID)) {
            return true;
        }
    }
    return false;
}

bool DTKextsObserver::isKextLoaded(std::string_view bundleID) const {
    const auto loaded = loadedKexts();
    return loaded.contains(bundleID) || loaded.contains(maverick(bundleID));
}

bool DTKextsObserver::isKextRegistered(std::string_view bundleID) const {
    // This also covers the suffixed build, which the exact comparison with rowID below would miss.
    if (isKextLoaded(bundleID)) {
        return true;
    }
    // Refused kexts count too: a row says the system knows the kext, whatever the user said.
    bool found = false;
    enumeratePolicyRows([&](const std::string& rowID, bool, bool& stop) {
        if (rowID == bundleID) {
            found = true;
            stop = true;
        }
    });
    return found;
}

bool DTKextsObserver::isVantaGateKextRegistered() const {
    return isKextRegistered(kGateKextBundleID);
}

bool DTKextsObserver::isVantaGuardKextRegistered() const {
    return isKextRegistered(kGuardKextBundleID);
}

bool DTKextsObserver::isKextsAllowed() const {
    // One loaded kext is enough here, while the rows must allow both.
    if (isKextsLoaded()) {
        return true;
    }
    bool guardAllowed = false;
    bool gateAllowed = false;
    // There is no early stop: with the rows guard allowed, gate allowed, guard refused, the last
    // one makes the answer false.
    enumeratePolicyRows([&](const std::string& rowID, bool allowed, bool&) {
        // The last row of a kext decides.
        if (rowID == kGuardKextBundleID) {
            guardAllowed = allowed;
        } else if (rowID == kGateKextBundleID) {
            gateAllowed = allowed;
        }
    });
    return guardAllowed && gateAllowed;
}

void DTKextsObserver::observe() {
    if (watchdogTimer_ && watchdogTimer_->isValid()) {
        return;  // one allowance stage at a time: a second would signal twice
    }
    if (isKextsAllowed()) {
        return;
    }
    // The observer owns the timer and stops it when it goes away, so the action may refer
    // back to it without owning it.
    watchdogTimer_ = RunLoop::current().addTimer(settings_.allowancePeriod,
                                                 [this](Timer& timer) { allowanceCheck(timer); });
}

void DTKextsObserver::allowanceCheck(Timer& timer) {
    if (!isKextsAllowed()) {
        return;
    }
    // Ended before the command runs, so no later firing sends it again; observe then sees an
    // invalid timer and may start a new stage.
    timer.invalidate();
    if (settings_.runCommand) {
        settings_.runCommand(kHangUpCommand);
    } else {
        ShellRunner::run(kHangUpCommand);  // its outcome changes nothing
    }
}

void DTKextsObserver::waitForKextsRegistration() {
    if (isWaitingForRegistration()) {
        return;
    }
    // The run loop keeps the timer and the timer keeps the observer, until the stage ends.
    registrationTimer_ = RunLoop::current().addTimer(
        settings_.registrationPeriod, [self = shared_from_this()](Timer& timer) {
            if (self->isVantaGateKextRegistered() || self->isVantaGuardKextRegistered()) {
                timer.invalidate();
                self->observe();
            }
        });
}

bool DTKextsObserver::isWaitingForRegistration() const {
    // The lock fails when no stage was started or the timer is gone; both mean not waiting.
    const auto timer = registrationTimer_.lock();
    return timer && timer->isValid();
}
