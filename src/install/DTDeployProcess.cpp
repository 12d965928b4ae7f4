#include "install/DTDeployProcess.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "commands/ShellRunner.h"
#include "files/DTCopyFolders.h"
#include "files/DTRoomCheck.h"
#include "files/DTStateFolder.h"
#include "files/DTTemporaries.h"
#include "files/DTWritableCheck.h"
#include "install/DTApplicationPlacement.h"
#include "install/DTBundleCheck.h"
#include "install/DTConflictingProducts.h"
#include "install/DTErrorValue.h"
#include "install/DTInstallationRecord.h"
#include "install/DTInstalledVersion.h"
#include "install/DTLegacyRemoval.h"
#include "platform/base/TrustedPathResolver.h"
#include "platform/base/UniqueFd.h"
#include "platform/loop/DispatchQueue.h"
#include "platform/loop/NotificationCenter.h"
#include "platform/plist/Bundle.h"
#include "platform/plist/BundleInfo.h"

namespace {

constexpr std::string_view kPostInstallLines[] = {
    R"(/usr/libexec/ApplicationFirewall/socketfilterfw --remove "/Library/Application )"
    R"(Support/Zentu/bin/zentu-gated")",
    R"(/usr/libexec/ApplicationFirewall/socketfilterfw --remove "/Library/Application )"
    R"(Support/Zentu/bin/zentu-firewall")",
    R"(/usr/libexec/ApplicationFirewall/socketfilterfw --add "/Library/Application )"
    R"(Support/Zentu/bin/zentu-firewall")",
    R"(/usr/libexec/ApplicationFirewall/socketfilterfw --unblockapp "/Library/Application )"
    R"(Support/Zentu/bin/zentu-firewall")",
    R"("/Library/Application Support/Zentu/bin/zentu-gated" >> /dev/zero)",
    R"(/bin/launchctl load /Library/LaunchDaemons/com.zentu.pro.configd.plist)",
};

constexpr std::string_view kConflictLines[] = {
    R"("/Library/Application Support/Zentu/bin/zentu-ctl" cfset GateD.KernelDivert Off)",
    R"("/Library/Application Support/Zentu/bin/zentu-ctl" cfset MacFirewall.Start No)",
    R"("/Library/Application Support/Zentu/bin/zentu-ctl" cfset MacVanta.Start No)",
};

constexpr std::string_view kSelfRemovalLines[] = {
    R"(/bin/launchctl remove com.zentu.pro.configd)",
    R"(rm -f /Library/PrivilegedHelperTools/com.zentu.pro.deploy)",
    R"(rm -f /Library/LaunchDaemons/com.zentu.pro.deploy.plist)",
    R"(/usr/libexec/ApplicationFirewall/socketfilterfw --remove "/Library/Application )"
    R"(Support/Zentu/bin/zentu-gated")",
    R"(/usr/libexec/ApplicationFirewall/socketfilterfw --remove "/Library/Application )"
    R"(Support/Zentu/bin/zentu-firewall")",
    R"(/bin/sleep 1)",
    R"(/sbin/kextunload -m com.zentu.kext.ZentuNetMonitor)",
    R"(/sbin/kextunload -m com.zentu.kext.ZentuMonitor)",
    R"(/bin/launchctl remove com.zentu.pro.deploy)",
};

constexpr std::string_view kApplicationsFolder = "/Applications";

constexpr std::string_view kUserPostInstallCommand =
    "/bin/launchctl load /Library/LaunchAgents/com.zentu.pro.guiagent.plist";

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentFolder(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

bool sameObject(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the folder at path, followed through links, is folder or lies below it. Walks the
// real parents, so links and mount points on the way are judged where they lead.
bool isFolderAtOrBelow(const std::string& path, const struct stat& folder) {
    UniqueFd current(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (current) {
        struct stat info {};
        if (::fstat(current.get(), &info) != 0) {
            return false;
        }
        if (sameObject(info, folder)) {
            return true;
        }
        UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat parentInfo {};
        if (!parent || ::fstat(parent.get(), &parentInfo) != 0 || sameObject(parentInfo, info)) {
            return false;  // the root, or ancestors that cannot be read
        }
        current = std::move(parent);
    }
    return false;
}

// Why replacing destination with a copy of source cannot be done without losing the source:
// the source is missing, or the delete that clears the destination would reach the source
// (the same object, also through a link either way, a folder holding the source, or a part
// of the source folder itself).
std::optional<Error> copyRefusal(const std::string& source, const std::string& destination) {
    struct stat sourceEntry {};
    if (::lstat(source.c_str(), &sourceEntry) != 0) {
        return Error::posix(errno, source);
    }
    std::vector<struct stat> endangered;
    struct stat destinationEntry {};
    if (::lstat(destination.c_str(), &destinationEntry) == 0) {
        endangered.push_back(destinationEntry);
        struct stat target {};
        if (S_ISLNK(destinationEntry.st_mode) && ::stat(destination.c_str(), &target) == 0) {
            endangered.push_back(target);
        }
    }
    // Where the copy reads from: the entry itself and, for a link, what it leads to.
    std::vector<std::pair<struct stat, std::string>> read{{sourceEntry, parentFolder(source)}};
    if (S_ISLNK(sourceEntry.st_mode)) {
        char resolved[PATH_MAX];
        struct stat target {};
        if (::realpath(source.c_str(), resolved) != nullptr && ::stat(resolved, &target) == 0) {
            read.emplace_back(target, parentFolder(resolved));
        }
    }
    const std::string destinationFolder = parentFolder(destination);
    for (const auto& [object, folder] : read) {
        for (const auto& gone : endangered) {
            if (sameObject(object, gone) ||
                (S_ISDIR(gone.st_mode) && isFolderAtOrBelow(folder, gone))) {
                return Error::posix(EINVAL, source);
            }
        }
        if (S_ISDIR(object.st_mode) && isFolderAtOrBelow(destinationFolder, object)) {
            return Error::posix(EINVAL, source);
        }
    }
    return std::nullopt;
}

// A file reference that cannot be made (a missing or unreadable source or destination folder)
// is the file manager's status, in its domain, with the path it was made for; a link that may
// not be followed stays what the resolver says (POSIX, ELOOP), which tells a refusal apart.
Error fileReferenceError(const Error& failure, const std::string& path) {
    if (failure.domain == NSPOSIXErrorDomain && failure.code == ELOOP) {
        return failure;
    }
    Error error{std::string(NSOSStatusErrorDomain), failure.code, {}};
    error.userInfo.emplace(std::string(NSFilePathErrorKey), path);
    return error;
}

// One attempt to connect to the local socket at path as a client.
bool canConnect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return false;
    }
    int result;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

}  // namespace

DTDeployProcess& DTDeployProcess::sharedInstance() {
    static DTDeployProcess* const instance = [] {
        Settings settings;
        settings.journalFolder = std::string(DTStateFolder::kPath);
        return new DTDeployProcess(std::move(settings));  // never released
    }();
    return *instance;
}

DTDeployProcess::DTDeployProcess(Settings settings) : settings_(std::move(settings)) {}

std::optional<std::string> DTDeployProcess::executablePath() {
    return BundleInfo::executablePath();
}

std::optional<plist::Dictionary> DTDeployProcess::infoDictionary() const {
    if (settings_.infoDictionary) {
        return settings_.infoDictionary();
    }
    return BundleInfo::infoDictionary();
}

DTVariablesDictionary DTDeployProcess::variablesDictionary() const {
    const auto info = infoDictionary();
    return DTDeployVariables::makeVariables(info ? &*info : nullptr, mainBundlePath_);
}

std::string DTDeployProcess::wrapVariableName(std::string_view name) {
    return DTDeployVariables::wrapVariableName(name);
}

std::optional<std::string> DTDeployProcess::preprocessString(
    const std::optional<std::string>& text, const DTVariablesDictionary& variables) {
    return DTDeployVariables::preprocessString(text, variables);
}

std::optional<std::string> DTDeployProcess::preprocessString(
    const std::optional<std::string>& text) const {
    return preprocessString(text, variablesDictionary());
}

const DTDeployProcessCommand* DTDeployProcess::deployMap() {
    return DTDeployMap::deployMap();
}

plist::Dictionary DTDeployProcess::operationInfoWithName(std::string_view name) {
    return DTDeployMap::operationInfoWithName(name);
}

namespace {

// A row's second operation goes with its delete: a stop never comes between them.
void joinRow(DTOperationFlow& flow, const DTDeployOperation& op) {
    if (op.continuesRow) {
        flow.joinLastOperationToPrevious();
    }
}

void appendOperation(DTOperationFlow& flow, const DTDeployOperation& op) {
    using Kind = DTDeployOperation::Kind;
    auto info = DTDeployMap::operationInfoWithName(op.name);
    switch (op.kind) {
        case Kind::Delete:
            flow.addDeleteObjectOperation(op.path, std::move(info), op.ignoreErrors);
            break;
        case Kind::Copy:
            flow.addCopyObjectOperation(op.source, op.path, std::move(info), op.ignoreErrors);
            break;
        case Kind::MakeDirectory:
            flow.addMakeDirectoryOperation(op.path, std::move(info), op.ignoreErrors);
            break;
        case Kind::CHMOD:
            flow.addCHMODObjectOperation(op.path, op.owner, op.group, op.fileMode, op.directoryMode,
                                         op.recursive, std::move(info), op.ignoreErrors);
            break;
        case Kind::Symlink:
            flow.addSymlinkToObjectOperation(op.source, op.path, std::move(info), op.ignoreErrors);
            break;
    }
    joinRow(flow, op);
}

}  // namespace

void DTDeployProcess::addCommand(const DTDeployProcessCommand& command, DTOperationFlow& flow,
                                 const DTVariablesDictionary& variables, bool isUninstall) {
    for (const auto& op : DTDeployMap::operationsForCommand(command, variables, isUninstall)) {
        appendOperation(flow, op);
    }
}

std::shared_ptr<DTOperationFlow> DTDeployProcess::makeOperationFlow(bool isUninstall,
                                                                    bool esMode) const {
    if (!isUninstall) {
        return makeInstallFlow(variablesDictionary(), mainBundlePath_, esMode, nullptr,
                               authorizedUser_);
    }
    auto flow = DTOperationFlow::create();
    const auto operations =
        DTDeployMap::operationsForMap(deployMap(), variablesDictionary(), isUninstall, esMode);
    std::vector<std::string> changed;
    for (const auto& op : operations) {
        appendOperation(*flow, op);
        changed.push_back(op.path);
    }
    // The folders the map's copies wrote to stay when their objects go: what copies that died
    // left there goes with the product. A read-only file system is found before the first
    // delete, not by it.
    flow->setPreflight(
        [folders = temporaryFolders(), changed = std::move(changed)]() -> std::optional<Error> {
            if (auto readOnly = DTWritableCheck::check(changed)) {
                return readOnly;
            }
            DTTemporaries::sweep(folders);
            return std::nullopt;
        });
    return flow;
}

std::vector<std::string> DTDeployProcess::temporaryFolders() const {
    std::set<std::string> folders{std::string(kApplicationsFolder)};
    const DTVariablesDictionary variables = variablesDictionary();
    for (const bool esMode : {false, true}) {
        for (const auto& op :
             DTDeployMap::operationsForMap(deployMap(), variables, false, esMode)) {
            if (op.kind == DTDeployOperation::Kind::Copy) {
                folders.insert(parentFolder(op.path));
            }
        }
    }
    for (const auto& bundle : {mainBundlePath_, mainBundlePathFromDeployFile()}) {
        if (bundle && !bundle->empty() && bundle->front() == '/') {
            folders.insert(parentFolder(*bundle));
        }
    }
    return {folders.begin(), folders.end()};
}

std::shared_ptr<DTOperationFlow> DTDeployProcess::makeInstallFlow(
    const DTVariablesDictionary& variables, const std::optional<std::string>& bundlePath,
    bool esMode, std::shared_ptr<const BundleVerdict>* verdictOut,
    std::optional<uid_t> authorizedUser) {
    // Written by the preflight and read by the copies, all on the run's thread; read on the
    // main thread once the run has finished.
    auto verdict = std::make_shared<BundleVerdict>();
    const DTCopyOptionsProvider copyOptions = [verdict] {
        DTCopyEngine::Options options;  // otherwise root's, whoever owns the source
        options.trustedSource = verdict->rootOnly;
        return options;
    };
    auto flow = DTOperationFlow::create();
    std::vector<std::string> requiredSources;
    // The run's deletes and copies in its own order: a delete frees room for what follows it.
    std::vector<DTRoomCheck::Step> steps;
    std::vector<std::string> changed;
    for (const auto& op : DTDeployMap::operationsForMap(deployMap(), variables, false, esMode)) {
        changed.push_back(op.path);
        if (op.kind != DTDeployOperation::Kind::Copy) {
            if (op.kind == DTDeployOperation::Kind::Delete) {
                steps.push_back(DTRoomCheck::Step::remove(op.path));
            }
            appendOperation(*flow, op);
            continue;
        }
        if (!op.ignoreErrors) {
            requiredSources.push_back(op.source);
        }
        steps.push_back(DTRoomCheck::Step::copy(op.source, op.path));
        flow->addCopyObjectOperation(op.source, op.path,
                                     DTDeployMap::operationInfoWithName(op.name), op.ignoreErrors,
                                     copyOptions);
        joinRow(*flow, op);
    }
    const bool hasResources = variables.count(DTDeployVariables::RESOURCES) != 0;
    flow->setPreflight([verdict, bundlePath, requiredSources = std::move(requiredSources),
                        steps = std::move(steps), changed = std::move(changed), hasResources,
                        user = authorizedUser]() -> std::optional<Error> {
        if (!bundlePath) {
            return Error::posix(ENOENT);
        }
        DTBundleCheck::Result bundle = DTBundleCheck::check(*bundlePath, user);
        if (bundle.refusal) {
            return std::move(bundle.refusal);
        }
        if (!hasResources) {
            return Error::posix(ENOENT, *bundlePath);  // there was none when the run was made
        }
        for (const std::string& source : requiredSources) {
            if (auto missing = DTOperationFlow::makeFSRef(source, nullptr)) {
                return missing;  // what the copy would say
            }
        }
        if (auto readOnly = DTWritableCheck::check(changed)) {
            return readOnly;
        }
        if (auto full = DTRoomCheck::check(steps)) {
            return full;
        }
        verdict->accepted = true;
        verdict->rootOnly = bundle.rootOnly;
        return std::nullopt;
    });
    if (verdictOut != nullptr) {
        *verdictOut = verdict;
    }
    return flow;
}

std::string DTDeployProcess::variable(std::string_view name) const {
    return *preprocessString(wrapVariableName(name));
}

std::string DTDeployProcess::configDPublicSocketPath() const {
    return variable(DTDeployVariables::CONFIGD_PUBLIC_SOCKET);
}

std::string DTDeployProcess::configDAdminSocketPath() const {
    return variable(DTDeployVariables::CONFIGD_ADMIN_SOCKET);
}

std::string DTDeployProcess::systemDeployFilePath() const {
    return variable(DTDeployVariables::APP_SUPPORT) + "/" +
           std::string(DTInstallationRecord::kFileName);
}

std::string DTDeployProcess::installedVersionFilePath() const {
    return DTInstalledVersion::pathBeside(systemDeployFilePath());
}

bool DTDeployProcess::isInstalled() const {
    struct stat info {};
    return ::lstat(systemDeployFilePath().c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> DTDeployProcess::installedVersion() const {
    if (!isInstalled()) {
        return std::nullopt;
    }
    return DTInstalledVersion::read(installedVersionFilePath());
}

std::string DTDeployProcess::deployVersion() const {
    return variable(DTDeployVariables::DEPLOY_VERSION);
}

std::string DTDeployProcess::mainBundleID() const {
    return variable(DTDeployVariables::MAIN_BUNDLE_ID);
}

std::string DTDeployProcess::userPostInstallCommand() {
    return std::string(kUserPostInstallCommand);
}

std::string DTDeployProcess::postInstallCommand() {
    return userPostInstallCommand();
}

bool DTDeployProcess::install(std::int32_t pid, bool esMode) {
    return runOperationFlowForProcessType(DTDeployProcessTypeInstall, esMode, pid);
}

bool DTDeployProcess::uninstall(std::int32_t pid) {
    if (isVeryOldVersionInstalled()) {
        return uninstallVeryOldVersion(pid);
    }
    return runOperationFlowForProcessType(DTDeployProcessTypeUninstall, false, pid);
}

bool DTDeployProcess::runOperationFlowForProcessType(DTDeployProcessType type, bool esMode,
                                                     std::int32_t pid) {
    if (isBusy_ || stopping_) {
        return false;
    }
    const bool uninstall = type == DTDeployProcessTypeUninstall;
    std::vector<std::string> rowPaths;
    for (const auto& op :
         DTDeployMap::operationsForMap(deployMap(), variablesDictionary(), uninstall, esMode)) {
        rowPaths.push_back(op.path);
    }
    esMode_ = esMode && !uninstall;
    if (uninstall) {
        return startRun(makeOperationFlow(true, esMode), type, pid, nullptr, std::move(rowPaths));
    }
    std::shared_ptr<const BundleVerdict> verdict;
    auto flow =
        makeInstallFlow(variablesDictionary(), mainBundlePath_, esMode, &verdict, authorizedUser_);
    return startRun(std::move(flow), type, pid, std::move(verdict), std::move(rowPaths));
}

bool DTDeployProcess::runOperationFlow(std::shared_ptr<DTOperationFlow> flow,
                                       DTDeployProcessType type, std::int32_t pid) {
    if (!isBusy_) {
        esMode_ = false;
    }
    return startRun(std::move(flow), type, pid, nullptr);
}

bool DTDeployProcess::startRun(std::shared_ptr<DTOperationFlow> flow, DTDeployProcessType type,
                               std::int32_t pid, std::shared_ptr<const BundleVerdict> verdict,
                               std::vector<std::string> rowPaths) {
    if (isBusy_ || stopping_ || !flow) {
        return false;
    }
    isBusy_ = true;
    verdict_ = std::move(verdict);
    processType_ = type;
    initiatorPID_ = pid;
    // Read before the run can change the bundle's files; claimed only once the run is over.
    runBundleVersion_.reset();
    if (type == DTDeployProcessTypeInstall && mainBundlePath_) {
        if (const auto bundle = Bundle::bundleWithPath(*mainBundlePath_)) {
            runBundleVersion_ = bundle->versionString();
        }
    }
    installedVersionAside_ = DTInstalledVersion::take(installedVersionFilePath());
    runningFlow_ = flow;
    repairs_ = journalEntry_;
    journalRun_ = beginJournal(*flow, type, std::move(rowPaths));
    NotificationCenter::defaultCenter().post(
        DTDeployProcessWillRunNotification, this,
        plist::Dictionary{{std::string(DTDeployProcessTypeKey), plist::Value(type)},
                          {std::string(DTDeployProcessPIDKey), plist::Value(pid)}});
    const bool started = flow->runWithProgressCallback(
        [this](double percent, const std::optional<std::string>& path,
               const std::optional<plist::Dictionary>& userInfo) {
            progressChanged(percent, path, userInfo);
        },
        [this](const std::optional<plist::Dictionary>&, const std::optional<Error>& error) {
            finished(error);
        });
    if (!started) {
        // A flow that was already running never calls back: nothing else would clear the
        // mark, and every later request would be refused.
        isBusy_ = false;
        verdict_.reset();
        settleInstalledVersion(true, false);
        runningFlow_.reset();
        journalRun_.reset();
        repairs_.reset();
    }
    return started;
}

void DTDeployProcess::progressChanged(double percent, const std::optional<std::string>& path,
                                      const std::optional<plist::Dictionary>& userInfo) {
    plist::Dictionary info = userInfo.value_or(plist::Dictionary{});
    info.insert_or_assign(std::string(DTDeployProcessTypeKey), plist::Value(processType_));
    info.insert_or_assign(std::string(DTDeployProcessProgressKey), plist::Value(percent));
    info.insert_or_assign(std::string(DTDeployProcessPIDKey), plist::Value(initiatorPID_));
    if (path) {
        info.insert_or_assign(std::string(DTDeployProcessObjectPathKey), plist::Value(*path));
    }
    NotificationCenter::defaultCenter().post(DTDeployProcessProgressChangedNotification, this,
                                             info);
}

void DTDeployProcess::finished(const std::optional<Error>& flowError) {
    // A run started from did-finish below brings its own.
    const std::shared_ptr<const BundleVerdict> verdict = std::move(verdict_);
    const bool refused = verdict && !verdict->accepted;
    const bool changedNothing = refused || !runBegan();
    const bool stopped = flowError && flowError->domain == NSPOSIXErrorDomain &&
                         flowError->code == ECANCELED && stopping_;
    if (refused) {
        mainBundlePath_ = mainBundlePathFromDeployFile();
    }
    // The record and the journal are written before did-finish, so that its error tells of
    // theirs too.
    std::optional<Error> error = flowError;
    if (auto written = endJournal(flowError, changedNothing); written && !error) {
        error = std::move(written);
    }
    if (stopped) {
        error = stopError();
    }
    plist::Dictionary info{{std::string(DTDeployProcessTypeKey), plist::Value(processType_)},
                           {std::string(DTDeployProcessPIDKey), plist::Value(initiatorPID_)}};
    if (error) {
        info.emplace(DTDeployProcessErrorKey, errorValue(*error));
    }
    isBusy_ = false;
    runningFlow_.reset();
    const bool resumed = std::exchange(resuming_, false);
    // An observer may start the next run from did-finish, which sets a new type.
    const DTDeployProcessType finishedType = processType_;
    // Before did-finish: an observer that asks at once hears what this run installed.
    settleInstalledVersion(changedNothing, !error);
    NotificationCenter::defaultCenter().post(DTDeployProcessDidFinishNotification, this, info);
    if (stopped) {
        // What was left is the next start's to finish; the process is on its way out.
    } else if (finishedType == DTDeployProcessTypeInstall && !(resumed && changedNothing)) {
        postinstall(false);
    } else if (finishedType == DTDeployProcessTypeUninstall && !changedNothing && !error) {
        // A product not wholly removed keeps the service that can remove it.
        seppuku();
    }
    if (stopping_ && stopped_) {
        std::exchange(stopped_, {})();
    }
}

void DTDeployProcess::settleInstalledVersion(bool changedNothing, bool succeeded) {
    std::optional<std::string> version;
    if (changedNothing) {
        version = std::move(installedVersionAside_);
    } else if (succeeded) {
        version = std::move(runBundleVersion_);
    }
    installedVersionAside_.reset();
    runBundleVersion_.reset();
    if (version) {
        DTInstalledVersion::write(installedVersionFilePath(), *version);
    }
}

void DTDeployProcess::postinstall() {
    postinstall(true);
}

void DTDeployProcess::postinstall(bool writeRecord) {
    if (writeRecord) {
        makeSystemDeployFile();
    }
    for (const auto line : kPostInstallLines) {
        ShellRunner::run(line);
    }
    if (DTConflictingProducts::conflictingProductsMask() == 0) {
        return;
    }
    if (!waitForAdminSocket()) {
        return;
    }
    for (const auto line : kConflictLines) {
        ShellRunner::run(line);
    }
}

bool DTDeployProcess::waitForAdminSocket() {
    const std::string path = configDAdminSocketPath();
    for (int attempt = 0; attempt < settings_.adminSocketAttempts; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(settings_.adminSocketRetryInterval);
        }
        if (canConnect(path)) {
            return true;
        }
    }
    return false;
}

void DTDeployProcess::seppuku() {
    ::unlink(systemDeployFilePath().c_str());
    ::unlink(installedVersionFilePath().c_str());
    forgetState();
    for (const auto line : kSelfRemovalLines) {
        ShellRunner::run(line);
    }
    // Leave at once: a background copy may still be running, and tearing down statics under
    // it would be worse than not flushing anything but stdio. The exit hooks registered for a
    // quick exit run, as at any other end of the process.
    std::fflush(nullptr);
    std::quick_exit(0);
}

void DTDeployProcess::makeSystemDeployFile() {
    writeSystemDeployFile();
}

std::optional<Error> DTDeployProcess::writeSystemDeployFile() {
    return DTInstallationRecord::makeSystemDeployFile(systemDeployFilePath(), mainBundlePath_);
}

std::optional<std::string> DTDeployProcess::mainBundlePathFromDeployFile() const {
    return DTInstallationRecord::mainBundlePathFromDeployFile(systemDeployFilePath());
}

void DTDeployProcess::updateDeployFileWithMainBundlePath(const std::optional<std::string>& path) {
    DTInstallationRecord::updateDeployFileWithMainBundlePath(systemDeployFilePath(), path);
}

bool DTDeployProcess::isPathOnDiskImage(const std::string& path) {
    return DTInstallationRecord::isPathOnDiskImage(path);
}

void DTDeployProcess::copyApplicationFromDMG(const std::string& source, const std::string& location,
                                             CopyCallback callback) {
    const std::string name = lastPathComponent(source);
    if (name.empty() || name == "." || name == ".." || name == "/") {
        // location/<name> would not be a new item of its own: never delete what that names.
        MainQueue::async(
            [callback = std::move(callback), source] { callback(Error::posix(EINVAL, source)); });
        return;
    }
    // Both ends are resolved once, by descriptors: a folder on the way that a user swaps for
    // a link afterwards changes nothing, and a link she put there before is refused.
    Expected<UniqueFd> locationFolder = TrustedPathResolver::open(location, O_PATH | O_DIRECTORY);
    Expected<ResolvedPath> resolved = TrustedPathResolver::resolveParent(source);
    if (!locationFolder || !resolved) {
        // A failure of the source is the one told.
        Error failure = !resolved ? fileReferenceError(resolved.error(), source)
                                  : fileReferenceError(locationFolder.error(), location);
        MainQueue::async([callback = std::move(callback), failure] { callback(failure); });
        return;
    }
    auto from = std::make_shared<ResolvedPath>(std::move(resolved).value());
    auto to = std::make_shared<UniqueFd>(std::move(locationFolder).value());
    const std::string sourcePath = source;
    const std::string locationPath = location;
    const std::string anchoredLocation = TrustedPathResolver::descriptorPath(to->get());
    const std::string anchoredSource =
        TrustedPathResolver::descriptorPath(from->folder.get()) + "/" + from->name;
    // Errors name what the caller gave, not the descriptors' paths.
    const auto callersPaths = [from, to, sourcePath, locationPath, anchoredSource,
                               anchoredLocation](std::optional<Error> error) {
        if (error) {
            std::string path = error->filePath();
            if (path.starts_with(anchoredSource)) {
                path = sourcePath + path.substr(anchoredSource.size());
            } else if (path.starts_with(anchoredLocation)) {
                path = locationPath + path.substr(anchoredLocation.size());
            }
            if (!path.empty()) {
                error->userInfo.insert_or_assign(std::string(NSFilePathErrorKey), path);
            }
        }
        return error;
    };
    const std::string destination = anchoredLocation + "/" + name;
    if (auto refusal = copyRefusal(anchoredSource, destination)) {
        if (refusal->code != EINVAL) {
            refusal = fileReferenceError(*refusal, source);  // the source itself is not there
        }
        MainQueue::async(
            [callback = std::move(callback), error = callersPaths(*refusal)] { callback(error); });
        return;
    }
    const std::string temporary = DTApplicationPlacement::temporaryPathBeside(destination);
    auto flow = DTOperationFlow::create();
    // The whole copy needs room before the old one goes; nothing is made when it has none.
    // The copy goes beside the old one (which stays until it is whole), so it is charged as
    // a new object; a refusal names the place asked for.
    flow->setPreflight([source = anchoredSource, temporary, destination]() -> std::optional<Error> {
        auto full = DTRoomCheck::check({DTRoomCheck::Step::copy(source, temporary)});
        if (full) {
            full->userInfo.insert_or_assign(std::string(NSFilePathErrorKey), destination);
        }
        return full;
    });
    // The copy's in-use lock, held from its making until it has taken the old one's place, so
    // that no sweep of the folder takes it meanwhile. Both operations run on the run's thread.
    auto inUse = std::make_shared<UniqueFd>();
    // The folder is remembered before the copy makes its temporary there (DTCopyFolders.h),
    // under the caller's name for it, which the next start's sweep resolves again.
    auto inProgress = std::make_shared<DTCopyFolders::InProgress>();
    flow->addOperation(
        [source = anchoredSource, temporary, inUse, inProgress, locationPath](
            const DTOperationProgressCallback& progress,
            const std::optional<plist::Dictionary>& info) -> std::optional<Error> {
            Error error;
            std::unique_ptr<DTCopyEngine> operation = DTOperationFlow::makeFSOperation(&error);
            if (!operation) {
                return error;
            }
            *inProgress = DTCopyFolders::shared().copyStarts(locationPath);
            operation->setHoldLockWhenPlaced(true);
            // A failed copy leaves nothing behind (DTCopyEngine.h).
            std::optional<Error> result = DTOperationFlow::runCopyOperation(
                *operation, source, temporary, DTCopyEngine::Options{}, progress, info);
            *inUse = operation->takePlacedLock();
            DTOperationFlow::releaseFSOperation(std::move(operation));
            return result;
        },
        std::nullopt, false);
    flow->addOperation(
        [temporary, destination, inUse, inProgress](
            const DTOperationProgressCallback&,
            const std::optional<plist::Dictionary>&) -> std::optional<Error> {
            std::optional<Error> error =
                DTApplicationPlacement::replaceWith(temporary, destination);
            if (error) {
                DTApplicationPlacement::removePath(temporary);
            }
            inUse->reset();
            *inProgress = {};
            return error;
        },
        std::nullopt, false);
    flow->runWithProgressCallback(
        [](double, const std::optional<std::string>&, const std::optional<plist::Dictionary>&) {},
        [callback = std::move(callback), callersPaths](const std::optional<plist::Dictionary>&,
                                                       const std::optional<Error>& error) {
            callback(callersPaths(error));
        });
}

std::optional<Error> DTDeployProcess::moveApplicationFromTrash(const std::string& source,
                                                               const std::string& location) {
    return DTApplicationPlacement::movePath(source, location);
}

std::optional<Error> DTDeployProcess::removePath(const std::string& path) {
    return DTApplicationPlacement::removePath(path);
}

bool DTDeployProcess::isVeryOldVersionInstalled() {
    return DTLegacyRemoval::isInstalled();
}

bool DTDeployProcess::uninstallVeryOldVersion(std::int32_t pid) {
    if (isBusy_) {
        return false;
    }
    auto flow = DTOperationFlow::create();
    flow->addOperation(
        [](const DTOperationProgressCallback& progress, const std::optional<plist::Dictionary>&) {
            return doUninstallVeryOldVersion(progress);
        },
        std::nullopt, true);
    return runOperationFlow(std::move(flow), DTDeployProcessTypeUninstall, pid);
}

std::optional<Error> DTDeployProcess::doUninstallVeryOldVersion(
    const DTOperationProgressCallback& progress) {
    return DTLegacyRemoval::run(progress);
}
