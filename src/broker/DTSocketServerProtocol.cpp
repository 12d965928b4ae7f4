/*
 * Turns a byte stream cut at arbitrary points into whole packets and walks them through a cycle of
 * four states, where each step returns the size of the packet to expect next. A size of 0 is the
 * stop mark: once packetSize_ holds it, receive() consumes nothing more and keeps returning false.
 */
#include "broker/DTSocketServerProtocol.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/base/Utf8.h"

namespace {

std::uint32_t readLength(const std::uint8_t* packet) {
    std::uint32_t value = 0;
    std::memcpy(&value, packet, sizeof value);
    return value;
}

// Folds an oversized length into the stop mark, before any of its bytes are stored: 4096 stays
// 4096, 4097 becomes 0.
std::uint32_t bounded(std::uint32_t length) {
    return length > DTSocketServerProtocol::kMaxPacketLength ? 0 : length;
}

}  // namespace

bool DTSocketServerProtocol::receive(std::span<const std::uint8_t> data) {
    while (packetSize_ != 0 && !data.empty()) {
        if (packet_.empty() && data.size() >= packetSize_) {
            // A whole packet in what arrived: judged where it lies.
            const std::uint32_t size = packetSize_;
            packetSize_ = handlePacket(data.data(), size);
            data = data.subspan(size);
            continue;
        }
        // Takes no more than the current packet lacks. With 4 bytes wanted, deliveries of 3 and
        // then 10 store three, complete the length with one, and leave nine for the next packet.
        const std::size_t wanted = packetSize_ - packet_.size();
        const std::size_t taken = std::min(wanted, data.size());
        packet_.insert(packet_.end(), data.begin(), data.begin() + static_cast<long>(taken));
        data = data.subspan(taken);
        if (packet_.size() == packetSize_) {
            // The handler reads straight from packet_, so the buffer is cleared only after it
            // returns.
            const std::uint32_t next = handlePacket(packet_.data(), packetSize_);
            packet_.clear();
            packetSize_ = next;
        }
    }
    if (packetSize_ == 0) {
        // Give the memory back at once: the connection is about to go.
        std::vector<std::uint8_t>().swap(packet_);
        return false;
    }
    return true;
}

std::uint32_t DTSocketServerProtocol::handlePacket(const std::uint8_t* packet,
                                                   std::uint32_t length) {
    switch (state_) {
        case ExpectRightsLength:
            state_ = ExpectRights;
            // receive() hands over exactly four bytes in this state; the test keeps readLength()
            // within bounds when handlePacket() is called directly with less.
            return length < kLengthPacketSize ? 0 : bounded(readLength(packet));
        case ExpectRights:
            state_ = ExpectPathLength;
            return delegate_.checkRights({packet, length}) ? kLengthPacketSize : 0;
        case ExpectPathLength:
            state_ = ExpectPath;
            return length < kLengthPacketSize ? 0 : bounded(readLength(packet));
        case ExpectPath: {
            state_ = ExpectRightsLength;
            std::optional<std::string> path;
            const std::string_view text(reinterpret_cast<const char*>(packet), length);
            if (utf8::isValid(text)) {
                path.emplace(text);
            }
            return delegate_.handleSocketPath(path) ? kLengthPacketSize : 0;
        }
    }
    return 0;
}
