/*
 * Picks the process's source of kext approvals and streams its rows to a block.
 * initSharedInstance() calls query(), which opens the connection through dataBase(), so a reader
 * it returns already has a prepared statement. Each enumeration reuses that one statement: bind,
 * fetch, then reset and unbind. Failures end in the log, not with the caller.
 */
#include "kext/XNTKextPolicyDB.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>

#include "kext/SQLITE/NGLog.h"
#include "kext/XNTKextPolicyDBDummy.h"

namespace {

// Only a missing entry or a non-folder in the path counts as nothing there. Another stat failure,
// such as EACCES, gives false, so the real reader is tried and its failure logged instead of the
// substitute reporting its kexts as allowed.
bool nothingAt(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Leaves the query ready for the next enumeration, however this one ends: reset, then the
// team identifier unbound, so that the next one binds it afresh.
class ReadyForNextUse {
  public:
    explicit ReadyForNextUse(NGSQLiteStatement& statement) : statement_(statement) {}
    ReadyForNextUse(const ReadyForNextUse&) = delete;
    ReadyForNextUse& operator=(const ReadyForNextUse&) = delete;
    ~ReadyForNextUse() {
        statement_.reset();
        statement_.unbind();
    }

  private:
    NGSQLiteStatement& statement_;
};

}  // namespace

XNTKextPolicyReader* XNTKextPolicyDB::sharedDB() {
    static const std::unique_ptr<XNTKextPolicyReader> shared = initSharedInstance();
    return shared.get();
}

std::unique_ptr<XNTKextPolicyReader> XNTKextPolicyDB::initSharedInstance(std::string_view path) {
    // The constructor is private, so std::make_unique could not reach it.
    std::unique_ptr<XNTKextPolicyDB> reader(new XNTKextPolicyDB(std::string(path)));
    if (nothingAt(reader->path_)) {
        return std::make_unique<XNTKextPolicyDBDummy>();
    }
    if (reader->query() == nullptr) {
        return nullptr;
    }
    return reader;
}

XNTKextPolicyDB::~XNTKextPolicyDB() = default;

NGSQLiteConnector* XNTKextPolicyDB::dataBase() {
    if (!dataBase_) {
        Error error;
        dataBase_ = NGSQLiteConnector::initWithDatabase(path_, &error);
        if (!dataBase_) {
            NGLog(LOG_ERR, "Failed to connect to database %@ (%@)", path_, error);
        }
    }
    return dataBase_.get();
}

NGSQLiteStatement* XNTKextPolicyDB::query() {
    if (!query_) {
        NGSQLiteConnector* connection = dataBase();
        if (connection == nullptr) {
            return nullptr;
        }
        Error error;
        query_ = connection->prepare(kQuery, &error);
        if (!query_) {
            NGLog(LOG_ERR, "Failed to prepare statement %@ (%@)", kQuery, error);
        }
    }
    return query_.get();
}

void XNTKextPolicyDB::enumirateKexts(const Block& block) {
    NGSQLiteStatement* statement = query();
    if (statement == nullptr) {
        return;
    }
    // Declared before bind() so that the early return after a failed bind also resets and unbinds.
    const ReadyForNextUse afterwards(*statement);
    Error error;
    if (!statement->bind({NGSQLiteValue(std::string(kTeamIdentifier))}, &error)) {
        NGLog(LOG_ERR, "Failed to bind arguments to query! (%@)", error);
        return;
    }
    statement->fetchRowsUsingBlock([&](const NGSQLiteRow* row, const Error* failure) {
        if (failure != nullptr) {
            NGLog(LOG_ERR, "Feiled to fetch rows! (%@)", *failure);
            return false;
        }
        const auto bundle = row->find("bundle_id");
        if (bundle == row->end() || bundle->second.text() == nullptr) {
            // True goes on to the next row; false ends the fetch.
            return true;
        }
        const auto allowedValue = row->find("allowed");
        const NGSQLiteNumber* number =
            allowedValue != row->end() ? allowedValue->second.number() : nullptr;
        const bool allowed = number != nullptr && number->boolValue();
        // Fresh for each row, which keeps the promise that stop is false at every call.
        bool stop = false;
        block(*bundle->second.text(), allowed, stop);
        return !stop;
    });
}
