#include "broker/DTSocketServerProtocol.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint32_t readLength(const std::uint8_t* packet) {
    std::uint32_t value = 0;
    std::memcpy(&value, packet, sizeof value);
    return value;
}

std::uint32_t bounded(std::uint32_t length) {
    return length > DTSocketServerProtocol::kMaxPacketLength ? 0 : length;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(const std::uint8_t* bytes, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = bytes[i];
        std::size_t extra = 0;
        std::uint32_t min = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xe0) == 0xc0) {
            extra = 1;
            min = 0x80;
            code = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2;
            min = 0x800;
            code = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            extra = 3;
            min = 0x10000;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (size - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const std::uint8_t next = bytes[i + k];
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3f);
        }
        if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

bool DTSocketServerProtocol::receive(std::span<const std::uint8_t> data) {
    while (packetSize_ != 0 && !data.empty()) {
        const std::size_t wanted = packetSize_ - packet_.size();
        const std::size_t taken = std::min(wanted, data.size());
        packet_.insert(packet_.end(), data.begin(), data.begin() + static_cast<long>(taken));
        data = data.subspan(taken);
        if (packet_.size() == packetSize_) {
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
            if (isValidUTF8(packet, length)) {
                path.emplace(reinterpret_cast<const char*>(packet), length);
            }
            return delegate_.handleSocketPath(path) ? kLengthPacketSize : 0;
        }
    }
    return 0;
}
