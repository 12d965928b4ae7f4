// D-Bus introspection XML made from method tables, so that what an object answers to
// org.freedesktop.DBus.Introspectable.Introspect, the interface files the package installs
// and the methods the object serves all come from one table.
//
// Threading: plain functions; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/bus/BusInterface.h"
#include "platform/bus/BusValues.h"

namespace bus {

inline constexpr std::string_view kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";

// One <interface> element listing methods with their arguments' names and signatures,
// indented for a <node> of a document, each line ended by a newline.
std::string introspectionInterface(std::string_view interface, std::span<const MethodSpec> methods);

// A whole document: the DOCTYPE and one <node> holding the given <interface> elements.
std::string introspectionDocument(std::string_view interfaces);

// The interface elements that every exported object has besides its own: Peer (answered by
// the bus library) and Introspectable.
std::string standardInterfaces();

// The <interface> element of I.
template <Interface I>
std::string introspectionInterface() {
    const auto methods = I::Methods::signatures();
    return introspectionInterface(I::name, methods);
}

// The interface file of I, as the package installs it: a document holding I alone.
template <Interface I>
std::string interfaceDocument() {
    return introspectionDocument(introspectionInterface<I>());
}

}  // namespace bus
