// The interface files the package installs are the ones the build made from the interface
// tables (the daemon's --bus-introspect); what each says comes from the table alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/bus/AuthorityBusInterface.h"
#include "platform/bus/BusInterfaceXml.h"
#include "platform/bus/DeployToolBusInterface.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as text. A path that cannot be opened gives an empty string, not an
// exception, so an interface file the build did not make shows up as a failed comparison.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One interface as its table describes it. The name is a view of the characters behind I::name,
// while the document and the method list are owned copies.
struct InterfaceFile {
    std::string_view name;
    std::string document;
    std::vector<bus::MethodSpec> methods;
};

template <bus::Interface I>
InterfaceFile file() {
    return {I::name, bus::interfaceDocument<I>(), I::Methods::signatures()};
}

// The list both table walks below share. The first test also takes it as the full content of the
// interfaces directory, so a file the build adds there needs its interface added here.
std::vector<InterfaceFile> interfaceFiles() {
    return {file<deploytool::IDeployTool>(), file<deploytool::IDeployToolObserver>(),
            file<deploytool::IDeployToolCallbackProxy>(), file<authority::AuthorityInterface>()};
}

TEST(BusInterfaceXml, TheBuiltInterfaceFilesAreTheTables) {
    std::set<std::string> expected;
    for (const auto& entry : interfaceFiles()) {
        const fs::path path = fs::path(ZT_INTERFACES_DIR) / (std::string(entry.name) + ".xml");
        SCOPED_TRACE(path);
        expected.insert(path.filename());
        EXPECT_EQ(readFile(path), entry.document);
    }
    // The loop above finds missing or differing files; comparing the two sets of names also
    // catches a file in the directory that no listed interface accounts for.
    std::set<std::string> built;
    for (const auto& made : fs::directory_iterator(ZT_INTERFACES_DIR)) {
        built.insert(made.path().filename());
    }
    EXPECT_EQ(built, expected);
}

TEST(BusInterfaceXml, EveryArgumentIsNamedAndEveryMethodListed) {
    for (const auto& entry : interfaceFiles()) {
        SCOPED_TRACE(entry.name);
        ASSERT_FALSE(entry.methods.empty());
        for (const auto& method : entry.methods) {
            // The closing quote is part of the searched text, so a method whose name merely starts
            // with this one does not satisfy the check.
            EXPECT_NE(entry.document.find("<method name=\"" + std::string(method.name) + "\""),
                      std::string::npos)
                << method.name;
            for (const auto* list : {&method.in, &method.out}) {
                for (const auto& argument : *list) {
                    EXPECT_FALSE(argument.name.empty()) << method.name;
                }
            }
        }
    }
}

// What a typed declaration carries: names, D-Bus types, bounds, in protocol order.
TEST(BusInterfaceXml, TypedDeclarationsGiveTheirSignatures) {
    using deploytool::IDeployTool;
    const bus::MethodSpec& install = IDeployTool::install::signature();
    EXPECT_EQ(install.name, "install");
    // Reads as four arguments: ay, b, s and i. That is why the form's bound is checked at index 0
    // and the path's at index 2.
    EXPECT_EQ(bus::signatureOf(install.in), "aybsi");
    EXPECT_EQ(bus::signatureOf(install.out), "b");
    EXPECT_EQ(install.in[0].name, "form");
    EXPECT_EQ(install.in[0].maxLength, deploytool::kMaxFormLength);
    EXPECT_EQ(install.in[2].maxLength, deploytool::kMaxPathLength);
    EXPECT_EQ(bus::signatureOf(authority::AuthorityInterface::extendRights::signature().in),
              "aysu");
    const auto methods = IDeployTool::Methods::signatures();
    ASSERT_EQ(methods.size(), IDeployTool::Methods::size);
    EXPECT_EQ(methods.front().name, "isBusy");
    // Membership is settled at compile time, so a wrong answer here stops the build before any
    // test runs.
    static_assert(bus::isMethodOf<IDeployTool, IDeployTool::removePath>);
    static_assert(!bus::isMethodOf<IDeployTool, authority::AuthorityInterface::extendRights>);
}

TEST(BusInterfaceXml, NamesAreEscaped) {
    // One name holding all four characters that need escaping. The ampersand must become a single
    // &amp; and the entities made for the others must not be escaped a second time.
    const bus::MethodSpec odd{"m", {{"a<b&\"c\">", bus::Kind::String}}, {}};
    EXPECT_NE(bus::introspectionInterface("x", std::span(&odd, 1))
                  .find("name=\"a&lt;b&amp;&quot;c&quot;&gt;\""),
              std::string::npos);
}

}  // namespace
