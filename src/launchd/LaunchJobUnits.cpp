/*
 * Translates one launchd job dictionary into the text of a systemd service and, when the job has
 * start times, a timer. UnitBuilder::build() runs the translation steps in order; they append to
 * shared strings and record which keys they handled. Only a bad Label or program refuses the whole
 * job. Other settings that cannot be carried over are listed with a reason, and the service's
 * header repeats that list, so the header is put together last.
 */
#include "launchd/LaunchJobUnits.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "launchd/LaunchdNames.h"
#include "platform/base/Utf8.h"

namespace launchd {

namespace {

// launchd's ThrottleInterval: the least time between two starts of a job, 10 s unless set.
constexpr std::int64_t kDefaultThrottle = 10;

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// systemd expands "%" sequences in unit values, so a literal one is doubled: "50%" becomes "50%%".
std::string specifierEscaped(std::string_view s) {
    std::string out;
    for (const char c : s) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out;
}

// A word of a command line or an assignment in double quotes, as systemd reads it back
// byte for byte; "$" is doubled where the manager would expand variables.
std::string quoted(std::string_view s, bool variables) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : s) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '%':
                out += "%%";
                break;
            case '$':
                // Doubled for ExecStart=, where systemd substitutes variables; Environment= takes
                // "$" literally, and doubling it there would change the value.
                out += variables ? "$$" : "$";
                break;
            default:
                // Other control bytes become two hex digits, high half first: 0x1b gives \x1b.
                // Bytes from 0x80 up are not control characters here, so UTF-8 text passes through
                // unchanged.
                if (isControl(c)) {
                    out += "\\x";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Text that goes into a unit as it is: UTF-8, no NUL, for values that also no control
// character and no white space at either end (which systemd would trim).
bool isText(std::string_view s) {
    return utf8::isValid(s) && s.find('\0') == std::string::npos;
}
bool isPlainValue(std::string_view s) {
    // The empty check comes first because front() and back() need at least one character. Tabs and
    // line breaks are caught by isControl, which leaves only the space to test at the ends.
    return !s.empty() && isText(s) && std::none_of(s.begin(), s.end(), isControl) &&
           s.front() != ' ' && s.back() != ' ';
}

// What a comment line can hold of a key or a path: UTF-8 (lossy) without control characters.
std::string displayable(std::string_view s) {
    // A line break in a key would end the comment line and let the rest be read as a unit setting,
    // so control characters become "?" after the text is made valid UTF-8.
    std::string out = utf8::lossy(s);
    std::replace_if(out.begin(), out.end(), isControl, '?');
    return out;
}

// Letters, digits and underscores in ASCII, not starting with a digit: "_x1" passes, "1x" and
// "a-b" do not.
bool isVariableName(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// 7 becomes "07". The small buffer is enough because calendar() has range-checked the number
// before calling.
std::string twoDigits(std::int64_t n) {
    char text[8];
    std::snprintf(text, sizeof text, "%02lld", static_cast<long long>(n));
    return text;
}

// Holds the state of a single translation: the unit text so far, the keys handled and the notes.
// build() moves units_ out, so a builder serves one call. It keeps references to the job file and
// a view of the generator's name, both of which must outlive it.
class UnitBuilder {
  public:
    UnitBuilder(const LaunchJobFile& file, Manager manager, std::string_view generator)
        : file_(file), job_(file.job), manager_(manager), generator_(generator) {}

    UnitsForJob build() {
        UnitsForJob result;
        const auto* label = plist::find<std::string>(job_, "Label");
        if (label == nullptr || label->empty()) {
            result.refusal = "it has no Label";
            return result;
        }
        if (!isPlainValue(*label)) {
            result.refusal = "its Label holds control characters or is no UTF-8";
            return result;
        }
        const auto stem = unitStem(*label);
        if (!stem) {
            result.refusal = "its Label is too long for a unit name";
            return result;
        }
        units_.label = *label;
        units_.stem = *stem;
        used("Label");
        // The one step that can refuse the job, so it runs before the others spend work on it.
        // Those that follow only skip what they cannot express.
        if (!execStart(result.refusal)) {
            return result;
        }
        serviceSettings();
        restartSettings();
        timerSettings();
        if (const auto* disabled = boolean("Disabled")) {
            units_.disabled = *disabled;
        }
        // Runs after all the steps have marked their keys, so whatever is left was handled by none
        // of them. It must also precede header(true), which prints the notes.
        for (const auto& [key, value] : job_) {
            if (used_.count(key) == 0) {
                skip(key, "no counterpart in systemd");
            }
        }
        // restart_ is filled by restartSettings() and decides whether the unit section lifts the
        // start limit, so this text cannot be put together earlier.
        units_.service = header(true) + unitSection(!restart_.empty()) + "\n[Service]\n" + service_;
        // Without start times units_.timer stays as it was and no timer text is made. The accuracy
        // is set because systemd otherwise lets a timer fire up to a minute late.
        if (!timer_.empty()) {
            units_.timer =
                header(false) + timerUnitSection() + "\n[Timer]\n" + timer_ + "AccuracySec=1s\n";
        }
        result.units = std::move(units_);
        return result;
    }

  private:
    // Marks a key as dealt with, whether it was applied or skipped, so that build() does not list
    // it a second time as having no counterpart.
    void used(std::string_view key) { used_.insert(std::string(key)); }
    void skip(std::string_view key, std::string reason) {
        units_.notApplied.push_back({displayable(key), std::move(reason)});
    }

    // The value under key when it is of kind T; a value of another kind is named.
    template <class T>
    const T* value(std::string_view key, const char* kind) {
        const auto found = job_.find(key);
        if (found == job_.end()) {
            return nullptr;
        }
        // Marked before the type is checked: a value of the wrong kind then gets one note, the one
        // about its kind.
        used(key);
        const T* v = found->second.get<T>();
        if (v == nullptr) {
            skip(key, std::string("not ") + kind);
        }
        return v;
    }
    const bool* boolean(std::string_view key) { return value<bool>(key, "a boolean"); }
    const std::string* string(std::string_view key) { return value<std::string>(key, "a string"); }
    std::optional<std::int64_t> integer(std::string_view key, std::int64_t low, std::int64_t high,
                                        const char* range) {
        const auto found = job_.find(key);
        if (found == job_.end()) {
            return std::nullopt;
        }
        used(key);
        const auto n = found->second.integer();
        // A value outside the range is skipped, not clamped. The range text doubles as the reason
        // in the note.
        if (!n || *n < low || *n > high) {
            skip(key, range);
            return std::nullopt;
        }
        return n;
    }
    // A path-like value written as it is (specifiers escaped), or named.
    void plainSetting(std::string_view key, std::string_view setting, std::string_view prefix,
                      bool absolute) {
        const std::string* v = string(key);
        if (v == nullptr) {
            return;
        }
        if (!isPlainValue(*v) || (absolute && !v->starts_with('/'))) {
            skip(key, absolute ? "not an absolute path without control characters"
                               : "empty, or holds control characters");
            return;
        }
        // A StandardOutPath of "/var/log/a%b" with the prefix "append:" gives
        // "StandardOutput=append:/var/log/a%%b".
        service_ += std::string(setting) + "=" + std::string(prefix) + specifierEscaped(*v) + "\n";
    }

    bool execStart(std::string& refusal) {
        const auto* program = job_.find("Program") != job_.end()
                                  ? value<std::string>("Program", "a string")
                                  : nullptr;
        // Kept apart from program, which is null both when the key is absent and when its value is
        // no string. Only the second case is refused.
        const bool hasProgram = job_.find("Program") != job_.end();
        std::vector<std::string> argv;
        if (job_.find("ProgramArguments") != job_.end()) {
            const auto* arguments = value<plist::Array>("ProgramArguments", "an array");
            // ProgramArguments that is no array is noted by value() and read as empty, so a valid
            // Program can still carry the job. A bad element inside the array refuses the job
            // instead, since dropping one word would change the command.
            for (const auto& argument : arguments != nullptr ? *arguments : plist::Array{}) {
                const auto* word = argument.string();
                if (word == nullptr || !isText(*word)) {
                    refusal = "its ProgramArguments holds something that is no string";
                    return false;
                }
                argv.push_back(*word);
            }
        }
        if (hasProgram && program == nullptr) {
            refusal = "its Program is no string";
            return false;
        }
        // Program wins over the first argument as the file to run.
        const std::string executable = program != nullptr ? *program
                                       : argv.empty()     ? std::string()
                                                          : argv.front();
        if (executable.empty()) {
            refusal = "it names no program (Program, ProgramArguments)";
            return false;
        }
        // "/bin/tool" and "tool" pass, the bare name being left to systemd to look up. "bin/tool"
        // is refused because it depends on a working directory.
        if (!isText(executable) ||
            (!executable.starts_with('/') && executable.find('/') != std::string::npos)) {
            refusal = "its program is a relative path (absolute paths and bare names only)";
            return false;
        }
        std::string line = "ExecStart=";
        if (argv.empty()) {
            line += quoted(executable, true);
        } else {
            // With the "@" prefix systemd takes the second word as argv[0]. Program "/bin/sh" with
            // the arguments "sh", "-c", "ls" becomes ExecStart=@"/bin/sh" "sh" "-c" "ls".
            if (argv.front() != executable) {
                line += "@" + quoted(executable, true) + " " + quoted(argv.front(), true);
            } else {
                line += quoted(executable, true);
            }
            // Starts at 1 because the first argument is already on the line, as the executable or
            // after it.
            for (std::size_t i = 1; i < argv.size(); ++i) {
                line += " " + quoted(argv[i], true);
            }
        }
        // launchd jobs must not fork away: the service is up once its program runs.
        service_ += "Type=exec\n" + line + "\n";
        return true;
    }

    void serviceSettings() {
        const bool system = manager_ == Manager::System;
        for (const auto& [key, setting] : {std::pair{"UserName", "User"}, {"GroupName", "Group"}}) {
            if (system) {
                // Not required to be absolute: the value is an account name, not a path.
                plainSetting(key, setting, "", false);
            } else if (job_.count(key) != 0) {
                used(key);
                skip(key, "an agent runs as the user of its manager");
            }
        }
        // Only false is noted; true asks for what systemd does anyway.
        if (const auto* initGroups = boolean("InitGroups"); initGroups != nullptr && !*initGroups) {
            skip("InitGroups", "systemd always gives the user's groups");
        }
        plainSetting("WorkingDirectory", "WorkingDirectory", "", true);
        if (system) {
            plainSetting("RootDirectory", "RootDirectory", "", true);
        } else if (job_.count("RootDirectory") != 0) {
            used("RootDirectory");
            skip("RootDirectory", "a user's manager cannot change the root");
        }
        umask();
        if (const auto nice = integer("Nice", -20, 19, "not an integer from -20 to 19")) {
            service_ += "Nice=" + std::to_string(*nice) + "\n";
        }
        // False or absent writes nothing and leaves the scheduling class at its default.
        if (const auto* low = boolean("LowPriorityIO"); low != nullptr && *low) {
            service_ += "IOSchedulingClass=idle\n";
        }
        environment();
        plainSetting("StandardInPath", "StandardInput", "file:", true);
        // Appending keeps the output of earlier runs when the job starts again.
        plainSetting("StandardOutPath", "StandardOutput", "append:", true);
        plainSetting("StandardErrorPath", "StandardError", "append:", true);
        if (const auto timeout = integer("ExitTimeOut", 0, INT32_MAX, "not a number of seconds")) {
            // Zero means waiting without limit and is spelled out as infinity; 20 gives
            // TimeoutStopSec=20.
            service_ += "TimeoutStopSec=" +
                        (*timeout == 0 ? std::string("infinity") : std::to_string(*timeout)) + "\n";
        }
        // systemd then signals only the main process on stop and leaves the others of the service
        // running.
        if (const auto* abandon = boolean("AbandonProcessGroup"); abandon != nullptr && *abandon) {
            service_ += "KillMode=process\n";
        }
    }

    void umask() {
        const auto found = job_.find("Umask");
        if (found == job_.end()) {
            return;
        }
        used("Umask");
        // An integer as launchd reads it (18 is 022), or a string of octal digits.
        std::int64_t mask = found->second.integer().value_or(-1);
        // The string "022" is read as octal, giving 18, the same mask as the integer 18; both are
        // written as 0022. The limit of four digits keeps stoll from overflowing, and "7777" still
        // fails the range check below.
        if (const auto* text = found->second.string()) {
            mask = -1;
            if (!text->empty() && text->size() <= 4 &&
                std::all_of(text->begin(), text->end(),
                            [](char c) { return c >= '0' && c <= '7'; })) {
                mask = std::stoll(*text, nullptr, 8);
            }
        }
        if (mask < 0 || mask > 0777) {
            skip("Umask", "not a mask from 0 to 0777");
            return;
        }
        char text[8];
        std::snprintf(text, sizeof text, "%04llo", static_cast<unsigned long long>(mask));
        service_ += std::string("UMask=") + text + "\n";
    }

    void environment() {
        const auto* variables = value<plist::Dictionary>("EnvironmentVariables", "a dictionary");
        if (variables == nullptr) {
            return;
        }
        for (const auto& [name, v] : *variables) {
            const auto* text = v.string();
            // A bad entry is skipped alone; the other variables still apply.
            if (!isVariableName(name) || text == nullptr || !isText(*text)) {
                skip("EnvironmentVariables." + name, "not a variable name with a string");
                continue;
            }
            // Name and value are quoted as one word, so spaces in the value do not split it into
            // several assignments.
            service_ += "Environment=" + quoted(name + "=" + *text, false) + "\n";
        }
    }

    // Sets both whether the job starts at load and when it restarts. The two are linked: a
    // KeepAlive that asks for a running job also turns on the start at load, even where RunAtLoad
    // is false.
    void restartSettings() {
        bool startsAtLoad = false;
        if (const auto* run = boolean("RunAtLoad")) {
            startsAtLoad = *run;
        }
        const auto keepAlive = job_.find("KeepAlive");
        if (keepAlive != job_.end()) {
            used("KeepAlive");
            if (job_.count("OnDemand") != 0) {
                used("OnDemand");
                skip("OnDemand", "KeepAlive decides");
            }
            if (const auto* always = keepAlive->second.get<bool>()) {
                // An empty restart_ stands for no Restart= line at all. False also leaves the
                // result of RunAtLoad alone, as the next line can only add a start.
                restart_ = *always ? "always" : "";
                startsAtLoad |= *always;
            } else if (const auto* conditions = keepAlive->second.dictionary()) {
                keepAliveConditions(*conditions, startsAtLoad);
            } else {
                skip("KeepAlive", "not a boolean or a dictionary");
            }
        } else if (const auto* onDemand = boolean("OnDemand"); onDemand != nullptr && !*onDemand) {
            // OnDemand false has the same effect as KeepAlive true, and is looked at only when
            // KeepAlive is absent.
            restart_ = "always";
            startsAtLoad = true;
        }
        units_.startsAtLoad = startsAtLoad;
        const auto throttle = integer("ThrottleInterval", 0, INT32_MAX, "not a number of seconds");
        // KeepAlive true without ThrottleInterval gives Restart=always and RestartSec=10; with
        // ThrottleInterval 30 the delay is 30. The delay is written out because systemd's own
        // default is much shorter.
        if (!restart_.empty()) {
            service_ += "Restart=" + restart_ + "\n" +
                        "RestartSec=" + std::to_string(throttle.value_or(kDefaultThrottle)) + "\n";
        } else if (throttle) {
            service_ += "RestartSec=" + std::to_string(*throttle) + "\n";
        }
    }

    // KeepAlive's dictionary: the conditions systemd's Restart= can say. Each of
    // SuccessfulExit and Crashed implies a start at load, as in launchd.
    void keepAliveConditions(const plist::Dictionary& conditions, bool& startsAtLoad) {
        // Both flags are collected before anything is decided, since the outcome depends on the
        // pair and must not vary with the order of the keys. Unset stays distinct from false.
        std::optional<bool> successfulExit;
        std::optional<bool> crashed;
        for (const auto& [key, v] : conditions) {
            const bool* flag = v.get<bool>();
            // Tested first because the two branches after it dereference flag.
            if ((key == "SuccessfulExit" || key == "Crashed") && flag == nullptr) {
                skip("KeepAlive." + key, "not a boolean");
            } else if (key == "SuccessfulExit") {
                successfulExit = *flag;
            } else if (key == "Crashed") {
                crashed = *flag;
            } else {
                skip("KeepAlive." + key, "no counterpart in systemd");
            }
        }
        startsAtLoad |= successfulExit.has_value() || crashed.has_value();
        // An unset optional equals neither true nor false, so an absent key matches none of these
        // branches. SuccessfulExit false with Crashed true needs no note, as on-failure covers
        // both.
        if (successfulExit == false) {
            restart_ = "on-failure";  // a crash is a failure too
        } else if (successfulExit == true) {
            restart_ = "on-success";
            if (crashed == true) {
                skip("KeepAlive.Crashed", "no counterpart beside SuccessfulExit true");
            }
        } else if (crashed == true) {
            // Restarts after a signal or a timeout, but not after an ordinary exit with a nonzero
            // code.
            restart_ = "on-abnormal";
        }
        // Noted whatever SuccessfulExit says. Crashed false alone therefore starts the job at
        // load, writes no Restart= and leaves this note.
        if (crashed == false) {
            skip("KeepAlive.Crashed", "false has no counterpart in systemd");
        }
    }

    // An interval and calendar entries can stand together in one timer, which then fires at each
    // of them.
    void timerSettings() {
        if (const auto interval =
                integer("StartInterval", 1, INT32_MAX, "not a positive number of seconds")) {
            // For 300, the first line fires 300 s after the timer is activated and the second 300
            // s after each start of the service. The second alone would have nothing to count from
            // until the service had run once.
            timer_ += "OnActiveSec=" + std::to_string(*interval) + "\n" +
                      "OnUnitActiveSec=" + std::to_string(*interval) + "\n";
        }
        const auto found = job_.find("StartCalendarInterval");
        if (found == job_.end()) {
            return;
        }
        used("StartCalendarInterval");
        if (const auto* one = found->second.dictionary()) {
            calendar(*one);
        } else if (const auto* many = found->second.array()) {
            // Each valid entry adds its own events; one that is no dictionary is noted without
            // affecting the rest.
            for (const auto& entry : *many) {
                if (const auto* dictionary = entry.dictionary()) {
                    calendar(*dictionary);
                } else {
                    skip("StartCalendarInterval", "an entry that is no dictionary");
                }
            }
        } else {
            skip("StartCalendarInterval", "not a dictionary or an array of them");
        }
    }

    // One calendar entry: a missing field means every value of it, as in launchd; a day of
    // the month and a weekday together mean either (two events), as in cron.
    void calendar(const plist::Dictionary& entry) {
        struct Field {
            const char* key;
            std::int64_t low, high;
            std::string text = "*";
            bool given = false;
        };
        // The order matters: the weekday is recognised by its position, index 3, and the
        // structured binding below names the fields in this sequence.
        Field fields[] = {{"Minute", 0, 59},
                          {"Hour", 0, 23},
                          {"Day", 1, 31},
                          {"Weekday", 0, 7},
                          {"Month", 1, 12}};
        for (const auto& [key, v] : entry) {
            const std::string& name = key;
            Field* field = std::find_if(std::begin(fields), std::end(fields),
                                        [&](const Field& f) { return name == f.key; });
            if (field == std::end(fields)) {
                skip("StartCalendarInterval." + key, "no counterpart in systemd");
                continue;
            }
            const auto n = v.integer();
            if (!n || *n < field->low || *n > field->high) {
                skip(std::string("StartCalendarInterval.") + field->key,
                     "not an integer from " + std::to_string(field->low) + " to " +
                         std::to_string(field->high));
                return;  // the whole entry: a part of it would fire at other times
            }
            // Weekday 0 and 7 both mean Sunday, hence the eight names.
            constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                             "Thu", "Fri", "Sat", "Sun"};
            field->text = field == &fields[3] ? kDays[*n] : twoDigits(*n);
            field->given = true;
        }
        const auto& [minute, hour, day, weekday, month] = fields;
        // Seconds are fixed at 00. With only Hour 3 given, the minute stays "*" and the time is
        // "03:*:00", every minute from 03:00 to 03:59.
        const std::string time = hour.text + ":" + minute.text + ":00";
        // One OnCalendar line with both would fire only on days that match both. Day 1, Weekday 1,
        // Hour 9, Minute 0 gives "*-*-01 09:00:00" and "Mon *-*-* 09:00:00".
        if (weekday.given && day.given) {
            timer_ += "OnCalendar=*-" + month.text + "-" + day.text + " " + time + "\n";
            timer_ += "OnCalendar=" + weekday.text + " *-" + month.text + "-* " + time + "\n";
        } else {
            // An entry with no fields comes out as "*-*-* *:*:00", which is every minute.
            timer_ += "OnCalendar=" + (weekday.given ? weekday.text + " " : std::string()) + "*-" +
                      month.text + "-" + day.text + " " + time + "\n";
        }
    }

    // The first comment; the service's also names what was not applied.
    std::string header(bool notes) const {
        std::string text = "# Automatically generated by " + std::string(generator_) +
                           " from the launchd job\n# " + displayable(file_.path) + "\n";
        // The timer's header passes false, so the notes appear once, in the service.
        for (const auto& note : notes ? units_.notApplied : std::vector<NotApplied>{}) {
            text += "# Not applied: " + note.key + " (" + note.reason + ")\n";
        }
        return text;
    }

    std::string unitSection(bool restarts) const {
        // The label has passed isPlainValue(), so it cannot break the line; only its "%" needs
        // escaping.
        return "[Unit]\nDescription=launchd job " + specifierEscaped(units_.label) +
               "\nDocumentation=" + std::string(kDocumentation) +
               "\nSourcePath=" + specifierEscaped(file_.path) + "\n" +
               // launchd starts a job again however often it ends; systemd's start limit
               // would leave it failed after five quick ends.
               (restarts ? "StartLimitIntervalSec=0\n" : "");
    }

    std::string timerUnitSection() const {
        return "[Unit]\nDescription=Start times of launchd job " + specifierEscaped(units_.label) +
               "\nDocumentation=" + std::string(kDocumentation) +
               "\nSourcePath=" + specifierEscaped(file_.path) + "\n";
    }

    const LaunchJobFile& file_;
    const plist::Dictionary& job_;
    Manager manager_;
    std::string_view generator_;
    JobUnits units_;
    // Top-level keys that some step has looked at, applied or not.
    std::set<std::string> used_;
    std::string service_;
    std::string timer_;
    // The value for Restart=, empty when the job is not to be restarted.
    std::string restart_;
};

}  // namespace

std::string_view bootTarget(Manager manager) {
    return manager == Manager::System ? "multi-user.target" : "default.target";
}

UnitsForJob unitsForJob(const LaunchJobFile& file, Manager manager, std::string_view generator) {
    return UnitBuilder(file, manager, generator).build();
}

}  // namespace launchd
