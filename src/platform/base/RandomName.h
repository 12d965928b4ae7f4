// Random letters and digits for names that must not clash (temporary files); not secrets.
//
// Threading: any thread.
#pragma once

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

// length letters and digits from getrandom (or, where that cannot answer at once, the clock:
// only uniqueness matters, and O_EXCL guards against a clash all the same).
template <std::size_t length>
std::string randomName() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<unsigned char, length> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) !=
        static_cast<ssize_t>(bytes.size())) {
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<unsigned char>(ticks >> (8 * (i % sizeof ticks)));
        }
    }
    std::string name;
    for (const unsigned char byte : bytes) {
        name += kAlphabet[byte % (sizeof kAlphabet - 1)];
    }
    return name;
}
