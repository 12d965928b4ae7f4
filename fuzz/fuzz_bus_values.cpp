// Decodes bus messages built from the input as a client could send them: any tree of the
// types D-Bus allows, read with the argument kinds of the deploy tool's methods. Whatever
// decodes must encode back to a message that decodes to the same arguments.
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/bus/BusValues.h"
#include "platform/bus/DeployToolBusInterface.h"

namespace {

// Reads the input as a stream of choices.
class Input {
  public:
    // Keeps only a pointer into the fuzzer's buffer, so an Input must not outlive the call that
    // was given it.
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    // Zero stands in for each byte past the end, so callers need no end check and the recursion
    // settles: with nothing left, randomType picks "v" and a variant then picks "b".
    std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    std::uint64_t word() {
        std::uint64_t w = 0;
        for (int i = 0; i < 8; ++i) {
            w = (w << 8) | byte();
        }
        return w;
    }
    // At most seven letters from a to z, so the result is valid as a string and, after a slash, as
    // an object path.
    std::string text() {
        std::string s;
        for (std::uint8_t n = byte() % 8; n > 0; --n) {
            s.push_back(static_cast<char>('a' + byte() % 26));
        }
        return s;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A random complete type, limited in depth.
std::string randomType(Input& in, int depth) {
    static const char kBasic[] = "ybnqiuxtdsog";
    const std::uint8_t choice = in.byte();
    if (depth <= 0 || choice % 3 != 0) {
        return std::string(1, kBasic[choice % (sizeof kBasic - 1)]);
    }
    switch (in.byte() % 4) {
        case 0:
            return "v";
        case 1:
            return "a" + randomType(in, depth - 1);
        case 2:
            // A dictionary entry may only stand directly inside an array and needs a basic key, so
            // both are written here as one piece.
            return "a{s" + randomType(in, depth - 1) + "}";
        default:
            return "(" + randomType(in, depth - 1) + randomType(in, depth - 1) + ")";
    }
}

// The end of the complete type that starts at type[i].
std::size_t typeEnd(const std::string& type, std::size_t i) {
    // An array ends where its element ends. For "a{sv}" at 0 the call moves to the brace at 1,
    // steps over s and v, and returns 4, the closing brace. The type must be well formed, since
    // the scan for a closing bracket has no other stop.
    if (type[i] == 'a') {
        return typeEnd(type, i + 1);
    }
    if (type[i] == '(' || type[i] == '{') {
        const char close = type[i] == '(' ? ')' : '}';
        std::size_t j = i + 1;
        while (type[j] != close) {
            j = typeEnd(type, j) + 1;
        }
        return j;
    }
    return i;
}

int appendRandom(sd_bus_message* m, const std::string& type, Input& in, int depth);

int appendElements(sd_bus_message* m, const std::string& type, Input& in, int depth) {
    // Splits a body into its complete types: "sa{sv}" gives "s", then "a{sv}" from 1 to 5. An
    // empty type appends nothing and succeeds.
    for (std::size_t i = 0; i < type.size(); i = typeEnd(type, i) + 1) {
        const int r = appendRandom(m, type.substr(i, typeEnd(type, i) - i + 1), in, depth);
        if (r < 0) {
            return r;
        }
    }
    return 0;
}

int appendRandom(sd_bus_message* m, const std::string& type, Input& in, int depth) {
    // Usually the shapes of the mapping, so that the decoder goes deep.
    if (type == "v") {
        static const char* const kMapped[] = {"b", "x", "t", "d", "s", "ay", "(d)", "av", "a{sv}"};
        const std::uint8_t choice = in.byte();
        // Choices from 200 up take a random type, the lower ones a mapped shape: 13 % 9 is 4,
        // which gives "s".
        const std::string inner = choice < 200 ? kMapped[choice % 9] : randomType(in, 3);
        int r = sd_bus_message_open_container(m, 'v', inner.c_str());
        if (r >= 0) {
            r = appendRandom(m, inner, in, depth + 1);
        }
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    const char code = type[0];
    if (code == 'a') {
        const std::string element = type.substr(1);
        int r = sd_bus_message_open_container(m, 'a', element.c_str());
        // Past depth 40 arrays stay empty, which is still valid because the element type was
        // declared on opening. This limits nesting through arrays such as "av".
        const int count = depth > 40 ? 0 : in.byte() % 4;
        for (int i = 0; r >= 0 && i < count && !in.empty(); ++i) {
            r = appendRandom(m, element, in, depth + 1);
        }
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    if (code == '(' || code == '{') {
        const std::string inner = type.substr(1, type.size() - 2);
        // sd-bus names structs 'r' and dictionary entries 'e', and takes their contents without
        // the brackets.
        int r = sd_bus_message_open_container(m, code == '(' ? 'r' : 'e', inner.c_str());
        if (r >= 0) {
            r = appendElements(m, inner, in, depth + 1);
        }
        return r < 0 ? r : sd_bus_message_close_container(m);
    }
    const std::uint64_t w = in.word();
    switch (code) {
        case 's': {
            const std::string s = in.text();
            return sd_bus_message_append_basic(m, 's', s.c_str());
        }
        case 'o':
            return sd_bus_message_append_basic(m, 'o', ("/" + in.text()).c_str());
        case 'g':
            return sd_bus_message_append_basic(m, 'g', "s");
        case 'd': {
            double d = 0;
            static_assert(sizeof d == sizeof w);
            __builtin_memcpy(&d, &w, sizeof d);
            if (d != d) {
                d = 0;  // NaN is not equal to itself; keep the round-trip check exact
            }
            return sd_bus_message_append_basic(m, 'd', &d);
        }
        case 'b': {
            // sd-bus reads a boolean through an int pointer, whatever its size on the wire.
            const int b = static_cast<int>(w & 1);
            return sd_bus_message_append_basic(m, 'b', &b);
        }
        default:
            // sd-bus reads only as many bytes at this address as the code calls for, so one 64-bit
            // word serves each integer width.
            return sd_bus_message_append_basic(m, code, &w);
    }
}

sd_bus* localBus() {
    // Made once and kept for the process: sd-bus creates messages only for a bus that has been set
    // up, though none is sent here.
    static sd_bus* bus = [] {
        int fds[2];
        sd_bus* b = nullptr;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 || sd_bus_new(&b) < 0 ||
            sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0) {
            std::abort();
        }
        return b;
    }();
    return bus;
}

sd_bus_message* newMessage() {
    sd_bus_message* m = nullptr;
    // The caller owns the returned reference and must unref it.
    if (sd_bus_message_new_method_call(localBus(), &m, "a.b", "/a", "a.b", "c") < 0) {
        std::abort();
    }
    return m;
}

bool sealForReading(sd_bus_message* m) {
    static std::uint64_t cookie = 0;
    // A message can be read only once sealed, and the rewind puts the cursor at the start of the
    // whole body. The cookie is raised first because D-Bus forbids serial zero.
    return sd_bus_message_seal(m, ++cookie, 0) >= 0 && sd_bus_message_rewind(m, 1) >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    static const auto methods = deploytool::IDeployTool::Methods::signatures();
    const std::uint8_t pick = in.byte();
    // Either a method's own kinds or a random body, read as a method's kinds.
    std::vector<bus::Kind> kinds;
    if (pick % 4 == 0) {
        kinds = bus::kindsOf(deploytool::IDeployToolObserver::deployTool::signature().in);
    } else if (pick % 4 == 1) {
        kinds = {bus::Kind::Value};
    } else {
        kinds = bus::kindsOf(methods[in.byte() % methods.size()].in);
    }
    std::string type;
    if (in.byte() % 2 == 0) {
        type = bus::signatureOf(kinds);
    } else {
        // Up to three random types, which need not match kinds, so readArguments also meets bodies
        // it has to refuse; zero types leave the body empty.
        for (int n = in.byte() % 4; n > 0; --n) {
            type += randomType(in, 4);
        }
    }

    sd_bus_message* m = newMessage();
    // A body that sd-bus will not build is no finding, so the input is dropped.
    if (appendElements(m, type, in, 0) < 0 || !sealForReading(m)) {
        sd_bus_message_unref(m);
        return 0;
    }
    const auto decoded = bus::readArguments(m, kinds);
    // The decoded arguments are used after this, so they must not point into the message.
    sd_bus_message_unref(m);
    if (!decoded) {
        return 0;
    }
    sd_bus_message* again = newMessage();
    if (bus::appendArguments(again, *decoded) < 0 || !sealForReading(again)) {
        std::abort();  // whatever decodes must encode
    }
    const auto redecoded = bus::readArguments(again, kinds);
    sd_bus_message_unref(again);
    if (!redecoded || !(*redecoded == *decoded)) {
        std::abort();  // and decode to the same arguments
    }
    return 0;
}
