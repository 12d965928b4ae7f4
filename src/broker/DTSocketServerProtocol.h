// The broker's request reader: four packets per request, each a 4-byte native-order
// length or the bytes it announced, fed in whatever pieces the connection delivers.
//
//   rights length L1 | L1 bytes of rights | path length L2 | L2 bytes of UTF-8 path
//
// A length of 0 or above kMaxPacketLength, or a refused rights packet, ends the
// connection. The reader holds at most one packet, so its memory stays within the bound
// whatever a client sends. It does no I/O: its delegate judges the rights and serves the
// path, which makes it usable without sockets.
//
// Threading: used from one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class DTSocketServerProtocol {
  public:
    enum State : std::int32_t {
        ExpectRightsLength = 0,
        ExpectRights = 1,
        ExpectPathLength = 2,
        ExpectPath = 3,
    };

    static constexpr std::uint32_t kLengthPacketSize = 4;
    static constexpr std::uint32_t kMaxPacketLength = 4096;

    class Delegate {
      public:
        virtual ~Delegate() = default;
        // Whether the rights packet proves administrator rights.
        virtual bool checkRights(std::span<const std::uint8_t> rights) = 0;
        // Serves a request whose rights passed; path is empty when the bytes are not
        // UTF-8. Returns whether the reply was sent.
        virtual bool handleSocketPath(const std::optional<std::string>& path) = 0;
    };

    explicit DTSocketServerProtocol(Delegate& delegate) : delegate_(delegate) {
        packet_.reserve(kLengthPacketSize);
    }

    // Handles every packet that data completes, in order. Returns false once the
    // connection is to end; the reader then takes nothing more.
    bool receive(std::span<const std::uint8_t> data);

    // One step of the state machine on a whole packet; returns the size of the next
    // packet, 0 when the connection is to end.
    std::uint32_t handlePacket(const std::uint8_t* packet, std::uint32_t length);

    std::uint32_t packetSize() const { return packetSize_; }
    State state() const { return state_; }
    std::size_t bufferedSize() const { return packet_.size(); }

  private:
    Delegate& delegate_;
    std::uint32_t packetSize_ = kLengthPacketSize;
    std::vector<std::uint8_t> packet_;
    State state_ = ExpectRightsLength;
};
