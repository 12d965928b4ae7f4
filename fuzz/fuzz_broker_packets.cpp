// Drives the broker's request reader with arbitrary bytes split at arbitrary points.
// Checks that it never asks to serve a path without a rights packet that passed in the
// same request, never holds more than one bounded packet, and stops for good once it
// has decided to end the connection.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>

#include "broker/DTSocketServerProtocol.h"

namespace {

// The one form this harness accepts: 32 bytes, judged on the first 32 of the packet.
constexpr char kForm[] = "0123456789abcdef0123456789ABCDEF";

struct Judge : DTSocketServerProtocol::Delegate {
    bool checkRights(std::span<const std::uint8_t> rights) override {
        if (rights.size() > DTSocketServerProtocol::kMaxPacketLength) {
            std::abort();
        }
        rightsPassed = rights.size() >= 32 && std::memcmp(rights.data(), kForm, 32) == 0;
        return rightsPassed;
    }
    bool handleSocketPath(const std::optional<std::string>& path) override {
        if (!rightsPassed) {
            std::abort();  // a descriptor would go out without a passing form
        }
        rightsPassed = false;
        if (path && path->size() > DTSocketServerProtocol::kMaxPacketLength) {
            std::abort();
        }
        return !(path && *path == "fail");
    }
    bool rightsPassed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Judge judge;
    DTSocketServerProtocol reader(judge);
    bool open = true;
    while (input.remaining_bytes() > 0) {
        const auto chunk = input.ConsumeIntegralInRange<std::size_t>(0, 5000);
        const std::vector<std::uint8_t> bytes = input.ConsumeBytes<std::uint8_t>(chunk);
        const bool stillOpen = reader.receive(bytes);
        if (!open && stillOpen) {
            std::abort();  // an ended connection came back
        }
        open = stillOpen;
        if (reader.bufferedSize() > DTSocketServerProtocol::kMaxPacketLength ||
            reader.packetSize() > DTSocketServerProtocol::kMaxPacketLength) {
            std::abort();
        }
    }
    return 0;
}
