/*
 * Converts between the program's typed arguments and values and the wire form of sd-bus messages,
 * in both directions. Writing visits the held alternative and appends it; reading is steered by a
 * list of kinds for arguments and by the variant's own signature for nested values. Both sides
 * recurse through arrays and dictionaries with a depth counter checked against kMaxDepth. The
 * append and read halves mirror each other, so a signature, field order or starting depth changed
 * in one has to change in the other. Helpers report failure as a negative errno, and the message's
 * cursor moves with each call, so order matters throughout.
 */
#include "platform/bus/BusValues.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/base/Utf8.h"

namespace bus {
namespace {

// Struct contents without parentheses, as sd-bus wants them when a struct is opened or entered:
// domain, code, then the userInfo dictionary.
constexpr const char* kErrorSignature = "sxa{sv}";
// Three 64-bit version numbers, an array of doubles that holds the build date or nothing, then the
// build number.
constexpr const char* kVersionSignature = "tttadt";

// 0 for success, else the negative errno.
int done(int r) {
    return r < 0 ? r : 0;
}

// Runs body between opening and closing a container.
template <class Body>
int inContainer(sd_bus_message* m, char type, const char* contents, Body&& body) {
    // A failure in the body returns with the container still open, so the message is then half
    // written and fit only to be dropped. The body must return a negative errno to stop, and
    // anything else lets the container close.
    int r = sd_bus_message_open_container(m, type, contents);
    if (r < 0) {
        return r;
    }
    r = body();
    if (r < 0) {
        return r;
    }
    return done(sd_bus_message_close_container(m));
}

int appendString(sd_bus_message* m, const std::string& s) {
    // D-Bus strings end at the first NUL; refuse rather than truncate.
    if (s.find('\0') != std::string::npos) {
        return -EINVAL;
    }
    // D-Bus strings must be UTF-8, so text that is not goes out in the form utf8::lossy gives it
    // and does not fail the whole message. Such a string does not come back unchanged on the other
    // end.
    if (!utf8::isValid(s)) {
        return sd_bus_message_append_basic(m, 's', utf8::lossy(s).c_str());
    }
    return sd_bus_message_append_basic(m, 's', s.c_str());
}

int appendValueAt(sd_bus_message* m, const plist::Value& value, int depth);

// The depth is this dictionary's own level. Its values are written at the same level, and an array
// or dictionary among them adds one for itself, so only nesting counts and not the number of
// entries.
int appendDictionaryAt(sd_bus_message* m, const plist::Dictionary& dict, int depth) {
    if (depth > kMaxDepth) {
        return -EINVAL;
    }
    return inContainer(m, 'a', "{sv}", [&] {
        for (const auto& entry : dict) {
            // Each entry is a container of its own, with the key written before the variant; the
            // first entry that fails ends the loop and its error is passed up through the
            // enclosing array.
            const int r = inContainer(m, 'e', "sv", [&] {
                const int r2 = appendString(m, entry.first);
                return r2 < 0 ? r2 : appendValueAt(m, entry.second, depth);
            });
            if (r < 0) {
                return r;
            }
        }
        return 0;
    });
}

// Writes one variant whose signature is picked by the alternative the value holds. Scalars ignore
// the depth; containers use depth + 1, so from depth 0 a list inside a list reaches 2.
int appendValueAt(sd_bus_message* m, const plist::Value& value, int depth) {
    struct Visitor {
        sd_bus_message* m;
        int depth;
        int operator()(bool v) const {
            // sd-bus reads a 'b' through a pointer to int, so a pointer to a one-byte bool would
            // make it read past the variable.
            const int b = v ? 1 : 0;
            return inContainer(m, 'v', "b",
                               [&] { return sd_bus_message_append_basic(m, 'b', &b); });
        }
        int operator()(std::int64_t v) const {
            return inContainer(m, 'v', "x",
                               [&] { return sd_bus_message_append_basic(m, 'x', &v); });
        }
        int operator()(std::uint64_t v) const {
            return inContainer(m, 'v', "t",
                               [&] { return sd_bus_message_append_basic(m, 't', &v); });
        }
        int operator()(double v) const {
            return inContainer(m, 'v', "d",
                               [&] { return sd_bus_message_append_basic(m, 'd', &v); });
        }
        int operator()(const std::string& v) const {
            return inContainer(m, 'v', "s", [&] { return appendString(m, v); });
        }
        int operator()(const plist::Data& v) const {
            return inContainer(m, 'v', "ay", [&] {
                return sd_bus_message_append_array(m, 'y', v.bytes.data(), v.bytes.size());
            });
        }
        int operator()(const plist::Date& v) const {
            // A date travels as a struct of one double, which keeps it apart from a plain number:
            // readValueAt sees "(d)" for one and "d" for the other.
            return inContainer(m, 'v', "(d)", [&] {
                return inContainer(m, 'r', "d", [&] {
                    return sd_bus_message_append_basic(m, 'd', &v.secondsSince1970);
                });
            });
        }
        int operator()(const plist::Array& v) const {
            // Checked before anything is opened for the list. The dictionary case below passes
            // depth + 1 on and leaves the same check to appendDictionaryAt.
            if (depth + 1 > kMaxDepth) {
                return -EINVAL;
            }
            return inContainer(m, 'v', "av", [&] {
                return inContainer(m, 'a', "v", [&] {
                    for (const auto& element : v) {
                        // Elements are full variants, so one list can mix types. They get the
                        // list's own level, depth + 1, so a further list inside counts one more.
                        const int r = appendValueAt(m, element, depth + 1);
                        if (r < 0) {
                            return r;
                        }
                    }
                    return 0;
                });
            });
        }
        int operator()(const plist::Dictionary& v) const {
            return inContainer(m, 'v', "a{sv}",
                               [&] { return appendDictionaryAt(m, v, depth + 1); });
        }
    };
    return std::visit(Visitor{m, depth}, value.storage());
}

// The userInfo dictionary starts at depth 0, while a dictionary sent as an argument starts at 1,
// so an error's dictionary may hold one more level. readError starts at 0 too, and the two must
// stay equal.
int appendError(sd_bus_message* m, const Error& e) {
    return inContainer(m, 'r', kErrorSignature, [&] {
        int r = appendString(m, e.domain);
        if (r >= 0) {
            r = sd_bus_message_append_basic(m, 'x', &e.code);
        }
        return r < 0 ? r : appendDictionaryAt(m, e.userInfo, 0);
    });
}

int appendVersion(sd_bus_message* m, const VersionFields& v) {
    return inContainer(m, 'r', kVersionSignature, [&] {
        // The variadic call takes each 't' as a 64-bit integer, so these fields must keep that
        // width; the compiler does not check it.
        int r = sd_bus_message_append(m, "ttt", v.verMajor, v.verMinor, v.verPatch);
        if (r < 0) {
            return r;
        }
        const double seconds = v.buildDate ? v.buildDate->secondsSince1970 : 0;
        // The size is in bytes, not elements: 8 for a set date and 0 for none. The placeholder 0
        // in seconds is therefore not sent, and a date of exactly 0 seconds stays distinct from no
        // date.
        r = sd_bus_message_append_array(m, 'd', &seconds, v.buildDate ? sizeof seconds : 0);
        return r < 0 ? r : sd_bus_message_append_basic(m, 't', &v.buildNumber);
    });
}

// An optional as an array of none or one element.
template <class T, class Append>
int appendOptional(sd_bus_message* m, const char* elementSignature, const std::optional<T>& v,
                   Append&& append) {
    // D-Bus has no null, so absence is the empty array. An optional holding an empty string still
    // has one element and is told apart from one holding nothing.
    return inContainer(m, 'a', elementSignature, [&] { return v ? append(*v) : 0; });
}

// ---- reading

// Reads the elements of an array whose element signature is contents; each call of
// element reads one. Returns the element count or a negative errno.
template <class Element>
int readArray(sd_bus_message* m, const char* contents, Element&& element) {
    // Entering returns 0 when there is nothing left to read, which here means the array is
    // missing, hence -EBADMSG.
    int r = sd_bus_message_enter_container(m, 'a', contents);
    if (r <= 0) {
        return r < 0 ? r : -EBADMSG;
    }
    int count = 0;
    for (;;) {
        // The 0 asks about the end of the current container, not of the whole message. The loop
        // ends only here or on an error, so element must consume something or return a negative
        // value.
        r = sd_bus_message_at_end(m, 0);
        if (r < 0) {
            return r;
        }
        if (r > 0) {
            break;
        }
        r = element();
        if (r < 0) {
            return r;
        }
        ++count;
    }
    // Leaving moves the cursor past the array, so the next read starts at the following field.
    r = sd_bus_message_exit_container(m);
    return r < 0 ? r : count;
}

int readString(sd_bus_message* m, std::string& out) {
    const char* s = nullptr;
    // The pointer received refers to memory owned by the message, so the text is copied into out
    // to outlive it.
    const int r = sd_bus_message_read_basic(m, 's', &s);
    if (r <= 0) {
        return r < 0 ? r : -EBADMSG;
    }
    out = s;
    return 0;
}

// T must be the type sd-bus stores for the given code, for example int for 'b' and const char* for
// 'o', because the address goes through an untyped pointer. A result of 0, nothing left to read,
// becomes -EBADMSG.
template <class T>
int readBasic(sd_bus_message* m, char type, T& out) {
    const int r = sd_bus_message_read_basic(m, type, &out);
    return r < 0 ? r : (r == 0 ? -EBADMSG : 0);
}

int readValueAt(sd_bus_message* m, plist::Value& value, int depth);

// Mirrors appendDictionaryAt, with the depth counted the same way. Too deep a dictionary is
// refused before dict is cleared; on later failures dict may hold the entries read so far.
int readDictionaryAt(sd_bus_message* m, plist::Dictionary& dict, int depth) {
    if (depth > kMaxDepth) {
        return -EBADMSG;
    }
    dict.clear();
    const int r = readArray(m, "{sv}", [&] {
        int r2 = sd_bus_message_enter_container(m, 'e', "sv");
        if (r2 <= 0) {
            return r2 < 0 ? r2 : -EBADMSG;
        }
        std::string key;
        plist::Value element;
        if ((r2 = readString(m, key)) < 0 || (r2 = readValueAt(m, element, depth)) < 0) {
            return r2;
        }
        // A repeated key fails the whole read, since emplace keeps the first entry and would
        // otherwise drop the second silently.
        if (!dict.emplace(std::move(key), std::move(element)).second) {
            return -EBADMSG;
        }
        return done(sd_bus_message_exit_container(m));
    });
    return r < 0 ? r : 0;
}

// Reads one variant and accepts just the nine signatures that appendValueAt writes; a variant
// holding "i" or "as", say, gives -EBADMSG. On failure value may have been overwritten with a
// default or partial value, so callers must check the result first.
int readValueAt(sd_bus_message* m, plist::Value& value, int depth) {
    char type = 0;
    const char* contents = nullptr;
    // The signature inside the variant has to be known before entering, because it is both the
    // argument for entering and the choice of branch below.
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0) {
        return r < 0 ? r : -EBADMSG;
    }
    if (type != 'v' || contents == nullptr) {
        return -EBADMSG;
    }
    const std::string_view sig = contents;
    r = sd_bus_message_enter_container(m, 'v', contents);
    if (r <= 0) {
        return r < 0 ? r : -EBADMSG;
    }
    if (sig == "b") {
        int b = 0;
        r = readBasic(m, 'b', b);
        // This and the following branches assign before r is checked; the shared test after the
        // chain returns the error.
        value = plist::Value(b != 0);
    } else if (sig == "x") {
        std::int64_t x = 0;
        r = readBasic(m, 'x', x);
        value = plist::Value(x);
    } else if (sig == "t") {
        std::uint64_t t = 0;
        r = readBasic(m, 't', t);
        value = plist::Value(t);
    } else if (sig == "d") {
        double d = 0;
        r = readBasic(m, 'd', d);
        value = plist::Value(d);
    } else if (sig == "s") {
        std::string s;
        r = readString(m, s);
        value = plist::Value(std::move(s));
    } else if (sig == "ay") {
        const void* bytes = nullptr;
        size_t size = 0;
        r = sd_bus_message_read_array(m, 'y', &bytes, &size);
        const auto* begin = static_cast<const std::uint8_t*>(bytes);
        // A null pointer, as after a failed read, gives an empty range, so no arithmetic is done
        // on it.
        value = plist::Data{std::vector<std::uint8_t>(begin, begin + (begin ? size : 0))};
    } else if (sig == "(d)") {
        plist::Date date;
        // The parenthesised form makes sd-bus enter and leave the struct itself, so no container
        // calls are needed here.
        r = sd_bus_message_read(m, "(d)", &date.secondsSince1970);
        r = r < 0 ? r : (r == 0 ? -EBADMSG : 0);
        value = date;
    } else if (sig == "av") {
        // Each level of nesting is one more level of recursion, so the sender's message cannot
        // drive the stack deeper than kMaxDepth allows.
        if (depth + 1 > kMaxDepth) {
            return -EBADMSG;
        }
        plist::Array array;
        // On success r is the element count, which may be positive; the check below looks only for
        // negative values.
        r = readArray(m, "v", [&] {
            plist::Value element;
            const int r2 = readValueAt(m, element, depth + 1);
            if (r2 >= 0) {
                array.push_back(std::move(element));
            }
            return r2;
        });
        value = std::move(array);
    } else if (sig == "a{sv}") {
        plist::Dictionary dict;
        r = readDictionaryAt(m, dict, depth + 1);
        value = std::move(dict);
    } else {
        return -EBADMSG;
    }
    if (r < 0) {
        return r;
    }
    return done(sd_bus_message_exit_container(m));
}

// Fields are read in the order of kErrorSignature, and the chain stops at the first that fails,
// leaving e partly filled.
int readError(sd_bus_message* m, Error& e) {
    int r = sd_bus_message_enter_container(m, 'r', kErrorSignature);
    if (r <= 0) {
        return r < 0 ? r : -EBADMSG;
    }
    if ((r = readString(m, e.domain)) < 0 || (r = readBasic(m, 'x', e.code)) < 0 ||
        (r = readDictionaryAt(m, e.userInfo, 0)) < 0) {
        return r;
    }
    return done(sd_bus_message_exit_container(m));
}

int readVersion(sd_bus_message* m, VersionFields& v) {
    int r = sd_bus_message_enter_container(m, 'r', kVersionSignature);
    if (r <= 0) {
        return r < 0 ? r : -EBADMSG;
    }
    r = sd_bus_message_read(m, "ttt", &v.verMajor, &v.verMinor, &v.verPatch);
    if (r <= 0) {
        return r < 0 ? r : -EBADMSG;
    }
    const void* dates = nullptr;
    size_t size = 0;
    if ((r = sd_bus_message_read_array(m, 'd', &dates, &size)) < 0) {
        return r;
    }
    // The size is in bytes: 8 is one date, 0 is none, and 16, two dates, is refused because the
    // array stands for an optional.
    if (size == sizeof(double)) {
        double seconds = 0;
        // The array lies in the message's memory behind an untyped pointer, so its bytes are
        // copied into a real double.
        std::memcpy(&seconds, dates, sizeof seconds);
        v.buildDate = plist::Date{seconds};
    } else if (size != 0) {
        return -EBADMSG;
    } else {
        v.buildDate.reset();
    }
    if ((r = readBasic(m, 't', v.buildNumber)) < 0) {
        return r;
    }
    return done(sd_bus_message_exit_container(m));
}

// An optional: an array of none or one element.
template <class T, class Read>
int readOptional(sd_bus_message* m, const char* elementSignature, std::optional<T>& out,
                 Read&& read) {
    // Clearing first means an empty array leaves out without a value, whatever it held before.
    out.reset();
    const int r = readArray(m, elementSignature, [&] {
        // A second element finds out already set and fails, which enforces the limit of one.
        if (out) {
            return -EBADMSG;
        }
        // The element is read into a temporary, so out is set only once the read has succeeded.
        T element{};
        const int r2 = read(element);
        if (r2 >= 0) {
            out = std::move(element);
        }
        return r2;
    });
    return r < 0 ? r : 0;
}

// Strings are added to what out already holds; readOptional hands in a freshly made vector, so the
// list starts empty.
int readStringList(sd_bus_message* m, std::vector<std::string>& out) {
    const int r = readArray(m, "s", [&] {
        std::string s;
        const int r2 = readString(m, s);
        if (r2 >= 0) {
            out.push_back(std::move(s));
        }
        return r2;
    });
    return r < 0 ? r : 0;
}

}  // namespace

// Gives the wire type of an argument, which readArguments compares with the message, so it has to
// agree with what appendArgument writes for the same kind. Optional kinds are arrays of their
// element: "as" is an optional string, "aas" an optional list of strings.
std::string signatureOf(Kind kind) {
    switch (kind) {
        case Kind::Bool:
            return "b";
        case Kind::Int32:
            return "i";
        case Kind::UInt32:
            return "u";
        case Kind::String:
            return "s";
        case Kind::Bytes:
            return "ay";
        case Kind::Dictionary:
            return "a{sv}";
        case Kind::Value:
            return "v";
        case Kind::Object:
            return "o";
        case Kind::OptionalString:
            return "as";
        case Kind::OptionalStringList:
            return "aas";
        case Kind::OptionalVersion:
            return std::string("a(") + kVersionSignature + ")";
        case Kind::OptionalError:
            return std::string("a(") + kErrorSignature + ")";
    }
    // Reached only by a value that is none of the enumerators.
    return {};
}

// Signatures simply follow one another: Kind::String then Kind::Bytes gives "say".
std::string signatureOf(std::span<const Kind> kinds) {
    std::string signature;
    for (Kind kind : kinds) {
        signature += signatureOf(kind);
    }
    return signature;
}

std::vector<Kind> kindsOf(std::span<const ArgumentSpec> declarations) {
    std::vector<Kind> kinds;
    kinds.reserve(declarations.size());
    for (const auto& declaration : declarations) {
        kinds.push_back(declaration.kind);
    }
    return kinds;
}

std::string signatureOf(std::span<const ArgumentSpec> declarations) {
    // The temporary vector lives until the full expression ends, and the result owns its text, so
    // nothing refers to it afterwards.
    return signatureOf(kindsOf(declarations));
}

bool kindsMatch(std::span<const Argument> values, std::span<const ArgumentSpec> declarations) {
    // Comparing the counts first keeps values[i] in range in the loop below.
    if (values.size() != declarations.size()) {
        return false;
    }
    for (std::size_t i = 0; i < declarations.size(); ++i) {
        if (kindOf(values[i]) != declarations[i].kind) {
            return false;
        }
    }
    return true;
}

// Returns a message for the first argument over its limit, or nothing. Lengths are bytes, not
// characters, and a value exactly at the limit passes. With maxLength 4, an unnamed second
// argument "hello" gives "argument 2 is 5 bytes long, more than the 4 allowed".
std::optional<std::string> boundViolation(std::span<const Argument> values,
                                          std::span<const ArgumentSpec> declarations) {
    for (std::size_t i = 0; i < declarations.size() && i < values.size(); ++i) {
        const ArgumentSpec& declaration = declarations[i];
        // Zero means that no limit was declared, not that the argument must be empty.
        if (declaration.maxLength == 0) {
            continue;
        }
        // Types not listed below keep length 0, as does an optional string that is absent, so a
        // limit declared on them has no effect.
        std::size_t length = 0;
        if (const auto* s = std::get_if<std::string>(&values[i])) {
            length = s->size();
        } else if (const auto* d = std::get_if<plist::Data>(&values[i])) {
            length = d->bytes.size();
        } else if (const auto* o = std::get_if<ObjectPath>(&values[i])) {
            length = o->path.size();
        } else if (const auto* os = std::get_if<std::optional<std::string>>(&values[i])) {
            length = *os ? (*os)->size() : 0;
        }
        if (length > declaration.maxLength) {
            const std::string name = declaration.name.empty() ? "argument " + std::to_string(i + 1)
                                                              : std::string(declaration.name);
            return name + " is " + std::to_string(length) + " bytes long, more than the " +
                   std::to_string(declaration.maxLength) + " allowed";
        }
    }
    return std::nullopt;
}

int appendValue(sd_bus_message* message, const plist::Value& value) {
    return appendValueAt(message, value, 0);
}

int appendDictionary(sd_bus_message* message, const plist::Dictionary& dictionary) {
    // Starts at 1, the level a dictionary gets when appendValue writes it inside a variant, so
    // both routes allow the same nesting.
    return appendDictionaryAt(message, dictionary, 1);
}

// Unlike appendValueAt, this writes each type bare, with no variant around it except for a
// plist::Value; the declared signature already tells the receiver the type.
int appendArgument(sd_bus_message* m, const Argument& argument) {
    struct Visitor {
        sd_bus_message* m;
        int operator()(bool v) const {
            const int b = v ? 1 : 0;
            return sd_bus_message_append_basic(m, 'b', &b);
        }
        int operator()(std::int32_t v) const { return sd_bus_message_append_basic(m, 'i', &v); }
        int operator()(std::uint32_t v) const { return sd_bus_message_append_basic(m, 'u', &v); }
        int operator()(const std::string& v) const { return appendString(m, v); }
        int operator()(const plist::Data& v) const {
            return sd_bus_message_append_array(m, 'y', v.bytes.data(), v.bytes.size());
        }
        int operator()(const plist::Dictionary& v) const { return appendDictionaryAt(m, v, 1); }
        int operator()(const plist::Value& v) const { return appendValueAt(m, v, 0); }
        int operator()(const ObjectPath& v) const {
            return sd_bus_message_append_basic(m, 'o', v.path.c_str());
        }
        int operator()(const std::optional<std::string>& v) const {
            return appendOptional(m, "s", v,
                                  [&](const std::string& s) { return appendString(m, s); });
        }
        int operator()(const std::optional<std::vector<std::string>>& v) const {
            return appendOptional(m, "as", v, [&](const std::vector<std::string>& list) {
                // Two arrays are nested here: the outer one says whether there is a list, the
                // inner one is the list. An absent list and an empty one therefore differ on the
                // wire.
                return inContainer(m, 'a', "s", [&] {
                    for (const auto& s : list) {
                        const int r = appendString(m, s);
                        if (r < 0) {
                            return r;
                        }
                    }
                    return 0;
                });
            });
        }
        int operator()(const std::optional<VersionFields>& v) const {
            // Repeats kVersionSignature in parentheses, as the error case below does with
            // kErrorSignature, so each pair must be changed together.
            return appendOptional(m, "(tttadt)", v,
                                  [&](const VersionFields& f) { return appendVersion(m, f); });
        }
        int operator()(const std::optional<Error>& v) const {
            return appendOptional(m, "(sxa{sv})", v,
                                  [&](const Error& e) { return appendError(m, e); });
        }
    };
    const int r = std::visit(Visitor{m}, argument);
    return r < 0 ? r : 0;
}

// Stops at the first failure, with the earlier arguments already in the message.
int appendArguments(sd_bus_message* message, std::span<const Argument> arguments) {
    for (const auto& argument : arguments) {
        const int r = appendArgument(message, argument);
        if (r < 0) {
            return r;
        }
    }
    return 0;
}

int readValue(sd_bus_message* message, plist::Value& value) {
    return readValueAt(message, value, 0);
}

int readDictionary(sd_bus_message* message, plist::Dictionary& dictionary) {
    return readDictionaryAt(message, dictionary, 1);
}

// Reads the next argument as the given kind and stores the alternative that appendArgument writes
// in that form. The argument is assigned even when the read fails, so only a result of 0 makes it
// meaningful.
int readArgument(sd_bus_message* m, Kind kind, Argument& argument) {
    switch (kind) {
        case Kind::Bool: {
            int b = 0;
            const int r = readBasic(m, 'b', b);
            argument = b != 0;
            return r;
        }
        case Kind::Int32: {
            std::int32_t i = 0;
            const int r = readBasic(m, 'i', i);
            argument = i;
            return r;
        }
        case Kind::UInt32: {
            std::uint32_t u = 0;
            const int r = readBasic(m, 'u', u);
            argument = u;
            return r;
        }
        case Kind::String: {
            std::string s;
            const int r = readString(m, s);
            argument = std::move(s);
            return r;
        }
        case Kind::Bytes: {
            const void* bytes = nullptr;
            size_t size = 0;
            const int r = sd_bus_message_read_array(m, 'y', &bytes, &size);
            const auto* begin = static_cast<const std::uint8_t*>(bytes);
            // As in readValueAt, a null pointer yields empty data.
            argument = plist::Data{std::vector<std::uint8_t>(begin, begin + (begin ? size : 0))};
            return r < 0 ? r : 0;
        }
        case Kind::Dictionary: {
            plist::Dictionary dict;
            const int r = readDictionaryAt(m, dict, 1);
            argument = std::move(dict);
            return r;
        }
        case Kind::Value: {
            plist::Value value;
            const int r = readValueAt(m, value, 0);
            argument = std::move(value);
            return r;
        }
        case Kind::Object: {
            const char* path = nullptr;
            const int r = readBasic(m, 'o', path);
            // After a failed read the path is still null, and building a std::string from null is
            // undefined, so an empty one is used.
            argument = ObjectPath{r < 0 ? std::string() : std::string(path)};
            return r;
        }
        case Kind::OptionalString: {
            std::optional<std::string> s;
            const int r =
                readOptional(m, "s", s, [&](std::string& out) { return readString(m, out); });
            argument = std::move(s);
            return r;
        }
        case Kind::OptionalStringList: {
            std::optional<std::vector<std::string>> list;
            const int r = readOptional(m, "as", list, [&](std::vector<std::string>& out) {
                return readStringList(m, out);
            });
            argument = std::move(list);
            return r;
        }
        case Kind::OptionalVersion: {
            std::optional<VersionFields> v;
            const int r = readOptional(m, "(tttadt)", v,
                                       [&](VersionFields& out) { return readVersion(m, out); });
            argument = v;
            return r;
        }
        case Kind::OptionalError: {
            std::optional<Error> e;
            const int r =
                readOptional(m, "(sxa{sv})", e, [&](Error& out) { return readError(m, out); });
            argument = std::move(e);
            return r;
        }
    }
    return -EBADMSG;
}

// Gives all the arguments or none: a failure part way discards those already read, though the
// message's cursor has moved on. A call without arguments yields an empty vector, which differs
// from nullopt.
std::optional<std::vector<Argument>> readArguments(sd_bus_message* message,
                                                   std::span<const Kind> kinds) {
    // Comparing the whole signature first refuses missing, extra or wrongly typed arguments before
    // anything is read. The reads below can still fail on content, such as a repeated key or two
    // elements in an optional.
    if (sd_bus_message_has_signature(message, signatureOf(kinds).c_str()) <= 0) {
        return std::nullopt;
    }
    std::vector<Argument> arguments;
    arguments.reserve(kinds.size());
    for (Kind kind : kinds) {
        Argument argument;
        if (readArgument(message, kind, argument) < 0) {
            return std::nullopt;
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::optional<std::vector<Argument>> readArguments(sd_bus_message* message,
                                                   std::span<const ArgumentSpec> declarations) {
    return readArguments(message, kindsOf(declarations));
}

}  // namespace bus
