// DTKextsObserver: whether the product's kernel extensions are registered, allowed by the
// user and loaded, and the two-stage wait the daemon runs once at start-up:
//
// 1. waitForKextsRegistration: every 5 seconds, until the gate or the guard kext is
//    registered; then observe.
// 2. observe: unless the kexts are allowed already, every 10 seconds until they are; then the
//    configuration daemon gets a hang-up signal ("killall -SIGHUP zentu-configd"), once.
//
// Both timers repeat on the current (main) run loop with their first firing due at once, and
// neither stage has a time limit. A kext counts as loaded under its plain identifier or that
// identifier with "Maverick" appended; the policy rows are read for the plain identifiers
// only. Every answer is computed afresh: the loaded list is asked for and the policy rows
// read again each time.
//
// Lifetime: make observers with create(). The registration stage's timer keeps its observer
// alive until the stage ends; the allowance stage's timer belongs to the observer and stops
// when the observer goes away.
//
// Threading: main thread only (the thread whose run loop runs the timers).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop/RunLoop.h"

class XNTKextPolicyReader;

class DTKextsObserver : public std::enable_shared_from_this<DTKextsObserver> {
  public:
    static constexpr std::chrono::microseconds kRegistrationPeriod = std::chrono::seconds(5);
    static constexpr std::chrono::microseconds kAllowancePeriod = std::chrono::seconds(10);
    static constexpr std::string_view kHangUpCommand = "killall -SIGHUP zentu-configd";
    // Tests of the whole daemon may shorten both periods with "REGISTRATION_MS,ALLOWANCE_MS"
    // in this variable; values that do not shorten a period are ignored. Nothing in the
    // daemon or its packaging sets it.
    static constexpr std::string_view kTestPeriodsVariable = "ZT_TEST_KEXT_PERIODS_MS";

    // Where the observer gets what it reads and runs. Empty members take the daemon's own:
    // KextManager's loaded list, XNTKextPolicyDB::sharedDB() and the shell runner.
    struct Settings {
        std::function<std::vector<std::string>()> loadedKexts;
        std::function<XNTKextPolicyReader*()> policyReader;
        std::function<void(std::string_view line)> runCommand;
        std::chrono::microseconds registrationPeriod = kRegistrationPeriod;
        std::chrono::microseconds allowancePeriod = kAllowancePeriod;
    };

    // The daemon's settings: its own sources, the periods above (or the test variable's).
    static Settings defaultSettings();
    static std::shared_ptr<DTKextsObserver> create(Settings settings = defaultSettings());

    DTKextsObserver(const DTKextsObserver&) = delete;
    DTKextsObserver& operator=(const DTKextsObserver&) = delete;
    ~DTKextsObserver();

    // At least one of the four identifiers is loaded.
    bool isKextsLoaded() const;
    // Loaded, or both plain identifiers allowed by their last policy row.
    bool isKextsAllowed() const;
    bool isVantaGateKextRegistered() const;
    bool isVantaGuardKextRegistered() const;
    // Loaded (plain or "Maverick"), or at least one policy row for bundleID, allowed or not.
    bool isKextRegistered(std::string_view bundleID) const;
    bool isKextLoaded(std::string_view bundleID) const;

    // Starts the allowance stage, unless the kexts are allowed now or the stage runs already.
    void observe();
    // Starts the registration stage, unless it runs already.
    void waitForKextsRegistration();

    // The allowance stage's timer; null until observe starts the stage.
    const std::shared_ptr<Timer>& watchdogTimer() const { return watchdogTimer_; }
    bool isWaitingForRegistration() const;

  private:
    explicit DTKextsObserver(Settings settings) : settings_(std::move(settings)) {}
    std::set<std::string, std::less<>> loadedKexts() const;
    void enumeratePolicyRows(
        const std::function<void(const std::string&, bool, bool&)>& visitor) const;
    void allowanceCheck(Timer& timer);

    Settings settings_;
    std::shared_ptr<Timer> watchdogTimer_;
    std::weak_ptr<Timer> registrationTimer_;  // the run loop owns it
};
