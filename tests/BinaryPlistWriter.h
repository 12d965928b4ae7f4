// Hand-made binary property lists for tests: the objects as raw bytes, in index order, with
// the chosen offset and reference sizes, and a trailer that may be tampered with afterwards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace testplist {

using Bytes = std::vector<std::uint8_t>;

inline void putBigEndian(Bytes& out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = size; i-- > 0;) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

struct BinaryPlist {
    std::vector<Bytes> objects;
    std::uint8_t offsetSize = 1;
    std::uint8_t refSize = 1;
    std::uint64_t root = 0;

    Bytes bytes() const {
        Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<std::uint64_t> offsets;
        for (const auto& object : objects) {
            offsets.push_back(out.size());
            out.insert(out.end(), object.begin(), object.end());
        }
        const std::uint64_t table = out.size();
        for (auto offset : offsets) {
            putBigEndian(out, offset, offsetSize);
        }
        out.insert(out.end(), 6, 0);
        out.push_back(offsetSize);
        out.push_back(refSize);
        putBigEndian(out, objects.size(), 8);
        putBigEndian(out, root, 8);
        putBigEndian(out, table, 8);
        return out;
    }
};

// An array (or a dictionary: keys then values) of one-byte references; counts up to 14.
inline Bytes container(std::uint8_t type, const std::vector<std::uint8_t>& refs) {
    Bytes out(1 + refs.size());
    out[0] = static_cast<std::uint8_t>(type << 4 | (type == 0xD ? refs.size() / 2 : refs.size()));
    std::copy(refs.begin(), refs.end(), out.begin() + 1);
    return out;
}
inline Bytes array(const std::vector<std::uint8_t>& refs) {
    return container(0xA, refs);
}
inline Bytes ascii(const char* text) {
    Bytes out{0x50};
    for (const char* c = text; *c != 0; ++c) {
        out.push_back(static_cast<std::uint8_t>(*c));
    }
    out[0] = static_cast<std::uint8_t>(0x50 | (out.size() - 1));
    return out;
}

// levels arrays, each referring twice to the next, ending in a short string: a few hundred
// bytes that a naive reader expands to 2^(levels+1) nodes.
inline Bytes expansionBomb(int levels) {
    BinaryPlist list;
    for (int i = 0; i < levels; ++i) {
        const auto next = static_cast<std::uint8_t>(i + 1);
        list.objects.push_back(array({next, next}));
    }
    list.objects.push_back(ascii("/bin/sh"));
    return list.bytes();
}

}  // namespace testplist
