// The interface files that packaging/ installs for D-Bus tools are what the method tables
// say; a table change without its file (or the other way round) fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/bus/AuthorityBusInterface.h"
#include "platform/bus/BusInterfaceXml.h"
#include "platform/bus/DeployToolBusInterface.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BusInterfaceXml, PackagedInterfaceFilesMatchTheMethodTables) {
    const struct {
        std::string_view interface;
        std::vector<bus::MethodSpec> methods;
    } interfaces[] = {
        {kDeployToolInterface, deploytool::methods()},
        {kDeployToolObserverInterface, {deploytool::observerMethod()}},
        {kDeployToolCallbackProxyInterface, {deploytool::callbackProxyMethod()}},
        {kAuthorityInterface, authority::methods()},
    };
    for (const auto& entry : interfaces) {
        const std::string path =
            std::string(ZT_PACKAGING_DIR) + "/" + std::string(entry.interface) + ".xml";
        SCOPED_TRACE(path);
        const std::string expected =
            bus::introspectionDocument(bus::introspectionInterface(entry.interface, entry.methods));
        EXPECT_EQ(readFile(path), expected) << "write this to " << path << ":\n" << expected;
    }
}

TEST(BusInterfaceXml, EveryDeployToolArgumentIsNamed) {
    EXPECT_EQ(deploytool::methods().size(), 19u);
    for (const auto& method : deploytool::methods()) {
        for (const auto* list : {&method.in, &method.out}) {
            for (const auto& argument : *list) {
                EXPECT_FALSE(argument.name.empty()) << method.name;
            }
        }
    }
}

TEST(BusInterfaceXml, NamesAreEscaped) {
    const bus::MethodSpec odd{"m", {{"a<b&\"c\">", bus::Kind::String}}, {}};
    EXPECT_NE(bus::introspectionInterface("x", std::span(&odd, 1))
                  .find("name=\"a&lt;b&amp;&quot;c&quot;&gt;\""),
              std::string::npos);
}

}  // namespace
