// Bus interfaces declared once, as C++ types, so that the compiler checks every use: a
// method is a type, named in code as `IDeployTool::install`; a misspelt name, an argument
// of the wrong type or count, a result read as something it is not, or a service that
// leaves a method without a handler does not compile.
//
//   struct IDeployTool {
//       static constexpr std::string_view name = "com.zentu.pro.deploy.IDeployTool";
//       template <bus::Name N, class A, class R = bus::Out<>>
//       using Method = bus::Method<IDeployTool, N, A, R>;
//
//       using isBusy = Method<"isBusy", In<>, Out<Arg<"busy", bool>>>;
//       using removePath = Method<"removePath", In<Arg<"path", std::string, 4095>>>;
//
//       using Methods = bus::Methods<isBusy, removePath>;   // in protocol order
//   };
//
// An argument's C++ type is one of bus::Argument's alternatives, which fixes its D-Bus type
// (BusValues.h); its name is the one introspection shows; its bound is the most bytes a
// string, data or object path may hold (a longer one is refused with InvalidArgs).
//
// From these types come the runtime descriptions (MethodSpec) that the connection
// dispatches on and answers Introspect from, the interface files the package installs
// (BusInterfaceXml.h), the typed calls (BusConnection::call<M>) and the typed handlers
// (BusConnection::serve<Interface>).
//
// Threading: types and pure functions; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bus/BusValues.h"

namespace bus {

// A name fixed at compile time, given as a template argument: Method<..., "install", ...>.
template <std::size_t N>
struct Name {
    // NOLINTNEXTLINE(google-explicit-constructor): written as a string literal
    constexpr Name(const char (&literal)[N]) { std::copy_n(literal, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
    char text[N]{};
};

// The kind of a C++ type: its index among Argument's alternatives.
template <class T, std::size_t I = 0>
constexpr Kind kindOf() {
    static_assert(I < std::variant_size_v<Argument>,
                  "not a type the bus carries: see bus::Argument in BusValues.h");
    if constexpr (std::is_same_v<std::variant_alternative_t<I, Argument>, T>) {
        return static_cast<Kind>(I);
    } else {
        return kindOf<T, I + 1>();
    }
}

// One argument or result: its name, its type and its bound (0: none of its own).
template <Name N, class T, std::size_t MaxLength = 0>
struct Arg {
    using Type = T;
    static constexpr Kind kind = kindOf<T>();
    static constexpr std::string_view name = N.view();
    static ArgumentSpec signature() { return {name, kind, MaxLength}; }
};

template <class... A>
struct In {};
template <class... A>
struct Out {};

namespace detail {

template <class... T>
struct ResultsOf {
    using type = std::tuple<T...>;
};
template <>
struct ResultsOf<> {
    using type = void;
};
template <class T>
struct ResultsOf<T> {
    using type = T;
};

}  // namespace detail

template <class Interface, Name N, class Arguments, class Results>
struct Method;

// What a handler of a method returns (BusConnection.h).
template <class M>
class Reply;

// A method of Interface: Arguments is In<Arg...>, Results is Out<Arg...>. Its typed
// arguments are a tuple, its results nothing (void), one value or a tuple.
template <class I, Name N, class... A, class... R>
struct Method<I, N, In<A...>, Out<R...>> {
    using Interface = I;
    static constexpr std::string_view name = N.view();
    using Arguments = std::tuple<typename A::Type...>;
    using Results = typename detail::ResultsOf<typename R::Type...>::type;
    using Reply = bus::Reply<Method>;

    // The runtime description the connection works with; made once.
    static const MethodSpec& signature() {
        static const MethodSpec description{name, {A::signature()...}, {R::signature()...}};
        return description;
    }
};

// The methods of an interface, in protocol order (the order introspection lists them in).
template <class... M>
struct Methods {
    static constexpr std::size_t size = sizeof...(M);
    static constexpr std::array<std::string_view, sizeof...(M)> names{M::name...};

    template <class X>
    static constexpr bool contains = (std::is_same_v<X, M> || ...);

    static std::vector<MethodSpec> signatures() { return {M::signature()...}; }

    // Calls f.template operator()<M>() for each method in order.
    template <class F>
    static void forEach(F&& f) {
        (f.template operator()<M>(), ...);
    }

  private:
    static constexpr bool namesAreUnique() {
        for (std::size_t i = 0; i < names.size(); ++i) {
            for (std::size_t j = i + 1; j < names.size(); ++j) {
                if (names[i] == names[j]) {
                    return false;
                }
            }
        }
        return true;
    }
    static_assert(namesAreUnique(), "two methods of the interface share a name");
};

// An interface: a type with its D-Bus name and its Methods.
template <class I>
concept Interface = requires {
    { I::name } -> std::convertible_to<std::string_view>;
    I::Methods::size;
};

// Whether M is one of I's methods (declared with I and listed in I::Methods).
template <class I, class M>
inline constexpr bool isMethodOf =
    std::is_same_v<typename M::Interface, I>&& I::Methods::template contains<M>;

template <class M>
using ResultsOf = typename M::Results;

namespace detail {

template <class Declared, class V>
void packOne(std::vector<Argument>& list, V&& value) {
    using Given = std::remove_cvref_t<V>;
    static_assert(std::is_convertible_v<V&&, Declared>,
                  "an argument of another type than the method declares");
    static_assert(!std::is_arithmetic_v<Declared> || std::is_same_v<Given, Declared>,
                  "a number of another type than the method declares");
    list.emplace_back(std::in_place_type<Declared>, std::forward<V>(value));
}

// Plain function templates, not a generic lambda folded over its arguments: clang 14 crashes
// instantiating that with the methods' names as template arguments.
template <class Tuple, std::size_t... i, class... V>
void packEach(std::vector<Argument>& list, std::index_sequence<i...>, V&&... values) {
    (packOne<std::tuple_element_t<i, Tuple>>(list, std::forward<V>(values)), ...);
}

}  // namespace detail

// The arguments of a call of M, typed: as many as M takes, each converting to its declared
// type; a number is passed as exactly its declared type (an int32 is not a uint32).
template <class M, class... V>
std::vector<Argument> pack(V&&... values) {
    using Tuple = typename M::Arguments;
    static_assert(sizeof...(V) == std::tuple_size_v<Tuple>,
                  "the method takes another number of arguments");
    std::vector<Argument> list;
    list.reserve(sizeof...(V));
    detail::packEach<Tuple>(list, std::index_sequence_for<V...>{}, std::forward<V>(values)...);
    return list;
}

namespace detail {

template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

}  // namespace detail

// A method's results from values already checked to be of its kinds.
template <class M>
ResultsOf<M> unpack(std::vector<Argument>&& values) {
    using R = ResultsOf<M>;
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (detail::IsTuple<R>::value) {
        return [&]<std::size_t... i>(std::index_sequence<i...>) {
            return R{std::get<std::tuple_element_t<i, R>>(std::move(values.at(i)))...};
        }
        (std::make_index_sequence<std::tuple_size_v<R>>{});
    } else {
        return std::get<R>(std::move(values.at(0)));
    }
}

// A method's results as the connection sends them.
template <class M, class V>
std::vector<Argument> packResults(V&& value) {
    using R = ResultsOf<M>;
    std::vector<Argument> list;
    if constexpr (detail::IsTuple<R>::value) {
        R results(std::forward<V>(value));
        [&]<std::size_t... i>(std::index_sequence<i...>) {
            (list.emplace_back(std::in_place_type<std::tuple_element_t<i, R>>,
                               std::move(std::get<i>(results))),
             ...);
        }
        (std::make_index_sequence<std::tuple_size_v<R>>{});
    } else {
        list.emplace_back(std::in_place_type<R>, std::forward<V>(value));
    }
    return list;
}

}  // namespace bus
