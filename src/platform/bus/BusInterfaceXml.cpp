/*
 * Builds D-Bus introspection XML as text by appending to strings. A method table goes in, each
 * method becomes one element with its in arguments ahead of its out arguments, and finished
 * interface elements can then be wrapped into a node document. Names and signatures from the
 * tables pass through a single escaping helper on the way.
 */
#include "platform/bus/BusInterfaceXml.h"

namespace bus {
namespace {

// The input is walked once, so the ampersand of an entity already written is not escaped a second
// time.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// An unnamed argument gets no name attribute. The direction is written without escaping, so it
// must be plain text.
void appendArguments(std::string& xml, std::span<const ArgumentSpec> arguments,
                     std::string_view direction) {
    for (const auto& argument : arguments) {
        xml += "   <arg";
        if (!argument.name.empty()) {
            xml += " name=\"" + escaped(argument.name) + "\"";
        }
        xml += " type=\"" + escaped(signatureOf(argument.kind)) + "\" direction=\"" +
               std::string(direction) + "\"/>\n";
    }
}

}  // namespace

std::string introspectionInterface(std::string_view interface,
                                   std::span<const MethodSpec> methods) {
    std::string xml = " <interface name=\"" + escaped(interface) + "\">\n";
    for (const auto& method : methods) {
        const std::string name = escaped(method.name);
        if (method.in.empty() && method.out.empty()) {
            xml += "  <method name=\"" + name + "\"/>\n";
            continue;
        }
        xml += "  <method name=\"" + name + "\">\n";
        appendArguments(xml, method.in, "in");
        appendArguments(xml, method.out, "out");
        xml += "  </method>\n";
    }
    xml += " </interface>\n";
    return xml;
}

// The argument goes in verbatim, so it must already be well-formed XML with its names escaped.
std::string introspectionDocument(std::string_view interfaces) {
    return "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
           "<node>\n" +
           std::string(interfaces) + "</node>\n";
}

std::string standardInterfaces() {
    static const MethodSpec peer[] = {
        {"Ping", {}, {}},
        {"GetMachineId", {}, {{"machine_uuid", Kind::String}}},
    };
    static const MethodSpec introspectable[] = {
        {"Introspect", {}, {{"xml_data", Kind::String}}},
    };
    return introspectionInterface("org.freedesktop.DBus.Peer", peer) +
           introspectionInterface(kIntrospectableInterface, introspectable);
}

}  // namespace bus
