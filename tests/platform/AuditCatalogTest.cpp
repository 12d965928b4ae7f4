// The audit trail's message ids, the journal catalog that explains them and the manual page
// that lists them say the same: every id of the table has exactly one catalog entry and a
// line in the manual page, nothing there names an id the table lacks, and no id is written
// anywhere in src/ but in the table. journalctl reads the catalog.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "TempDir.h"
#include "platform/base/AuditTrail.h"
#include "sandbox/SandboxProcess.h"

namespace {

namespace fs = std::filesystem;

std::string readWhole(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> tableIds() {
    std::set<std::string> ids;
    for (const auto& kind : audit::kMessageKinds) {
        EXPECT_TRUE(ids.insert(std::string(kind.id)).second) << "twice in the table: " << kind.id;
        EXPECT_TRUE(std::regex_match(std::string(kind.id), std::regex("[0-9a-f]{32}"))) << kind.id;
    }
    return ids;
}

TEST(AuditCatalogTest, EveryIdHasOneCatalogEntryAndALineInTheManualPage) {
    const std::set<std::string> ids = tableIds();
    ASSERT_EQ(ids.size(), std::size(audit::kMessageKinds));

    // Entries: "-- ID" lines, each followed by its headers, Subject among them.
    std::map<std::string, int> entries;
    std::ifstream catalog(ZT_CATALOG_FILE);
    ASSERT_TRUE(catalog) << ZT_CATALOG_FILE;
    std::string line;
    std::string current;
    std::set<std::string> withSubject;
    while (std::getline(catalog, line)) {
        if (line.starts_with("-- ")) {
            current = line.substr(3);
            ++entries[current];
        } else if (line.starts_with("Subject: ") && !current.empty()) {
            withSubject.insert(current);
        }
        if (!line.starts_with("#")) {
            EXPECT_LE(line.size(), 76u) << line;  // journalctl shows the text as it is
        }
    }
    for (const auto& id : ids) {
        EXPECT_EQ(entries[id], 1) << "catalog entries for " << id;
        EXPECT_TRUE(withSubject.contains(id)) << "no subject for " << id;
    }
    for (const auto& [id, count] : entries) {
        EXPECT_TRUE(ids.contains(id)) << "the catalog explains an id the table lacks: " << id;
    }

    const std::string page = readWhole(ZT_DAEMON_MANUAL_PAGE);
    const std::regex hex("[0-9a-f]{32}");
    std::set<std::string> listed;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), hex);
         it != std::sregex_iterator(); ++it) {
        listed.insert(it->str());
    }
    EXPECT_EQ(listed, ids) << "the manual page lists other ids than the table";
}

TEST(AuditCatalogTest, NoIdIsWrittenOutsideTheTable) {
    const std::set<std::string> ids = tableIds();
    const std::regex literal("\"([0-9a-f]{32})\"");
    const std::string table = fs::path(ZT_SOURCE_DIR "/src/platform/base/AuditTrail.h").string();
    for (const auto& entry : fs::recursive_directory_iterator(ZT_SOURCE_DIR "/src")) {
        const std::string path = entry.path().string();
        if (!entry.is_regular_file() || path == table ||
            !(path.ends_with(".h") || path.ends_with(".cpp"))) {
            continue;
        }
        const std::string text = readWhole(path);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), literal);
             it != std::sregex_iterator(); ++it) {
            ADD_FAILURE() << path << " writes the id " << (*it)[1]
                          << (ids.contains((*it)[1]) ? " (use its name in audit::)"
                                                     : " that kMessageKinds and the catalog "
                                                       "lack");
        }
    }
}

// journalctl's own reading: the catalog in a root of its own, its index made, every id listed
// with its subject.
TEST(AuditCatalogTest, JournalctlListsEveryEntry) {
    TempDir root;
    fs::create_directories(root / "usr/lib/systemd/catalog");
    fs::copy_file(ZT_CATALOG_FILE, root / "usr/lib/systemd/catalog/zentu-deploy.catalog");
    const auto update =
        SandboxProcess::run({"journalctl", "--root=" + root.path(), "--update-catalog"});
    ASSERT_EQ(update.status, 0) << update.output;
    const auto list =
        SandboxProcess::run({"journalctl", "--root=" + root.path(), "--list-catalog"});
    ASSERT_EQ(list.status, 0) << list.output;
    for (const auto& kind : audit::kMessageKinds) {
        EXPECT_NE(list.output.find(std::string(kind.id) + " com.zentu.pro.deploy: "),
                  std::string::npos)
            << kind.id << "\n"
            << list.output;
    }
}

}  // namespace
