#include "platform/plist/PlistJudge.h"

#include <cstring>
#include <vector>

namespace plist {
namespace {

constexpr std::size_t kTrailerSize = 32;
constexpr std::size_t kHeaderSize = 8;  // "bplist00"

std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t size) {
    // References and offsets are one or two bytes in lists of up to 65,536 objects.
    if (size == 1) {
        return p[0];
    }
    if (size == 2) {
        return static_cast<std::uint64_t>(p[0]) << 8 | p[1];
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// One object of a binary list, as far as the walk needs it.
struct Object {
    std::uint64_t payload = 0;           // bytes of string or data it carries
    const std::uint8_t* refs = nullptr;  // its references, for containers
    std::uint64_t refCount = 0;
    std::uint64_t keyCount = 0;          // a dictionary's first references are its keys
    const std::uint8_t* text = nullptr;  // a string's characters
    unsigned textUnit = 0;               // 1 or 2 bytes (UTF-16) a character; 0: no string
    std::uint64_t textLength = 0;
};

class BinaryJudge {
  public:
    BinaryJudge(std::span<const std::uint8_t> bytes, const JudgeLimits& limits)
        : bytes_(bytes), limits_(limits) {}

    std::optional<Refusal> run() {
        if (bytes_.size() < kHeaderSize + 1 + kTrailerSize) {
            return Refusal::OutsideFile;
        }
        const std::uint8_t* trailer = bytes_.data() + bytes_.size() - kTrailerSize;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        const std::uint64_t count = readBigEndian(trailer + 8, 8);
        const std::uint64_t root = readBigEndian(trailer + 16, 8);
        const std::uint64_t table = readBigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count == 0 ||
            root >= count) {
            return Refusal::BadTrailer;
        }
        // Every object is at least one node, and writers leave none unreachable.
        if (count > limits_.maxNodes) {
            return Refusal::TooManyNodes;
        }
        const std::uint64_t tableSpace = bytes_.size() - kTrailerSize;
        if (table < kHeaderSize + 1 || table > tableSpace ||
            count > (tableSpace - table) / offsetSize_) {
            return Refusal::OutsideFile;
        }
        objectsEnd_ = table;
        table_ = bytes_.data() + table;
        count_ = count;
        return walk(root);
    }

  private:
    enum : std::uint8_t { kUnseen, kOnPath, kDone };
    struct Frame {
        std::uint64_t index;
        Object object;
        std::uint64_t next = 0;  // the next reference to follow
        std::uint64_t nodes = 1;
        std::uint64_t expanded = 0;
        std::uint32_t depth = 1;
    };

    // Depth-first by an explicit stack, no deeper than maxDepth, so a hostile list cannot
    // exhaust the judge's own stack.
    std::optional<Refusal> walk(std::uint64_t root) {
        memo_.assign(count_, Memo{});
        std::vector<Frame> stack;
        stack.reserve(std::min<std::uint64_t>(count_, 64));
        if (auto refusal = enter(root, stack)) {
            return refusal;
        }
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next < frame.object.refCount) {
                const std::uint64_t child =
                    readBigEndian(frame.object.refs + frame.next * refSize_, refSize_);
                ++frame.next;
                if (child >= count_) {
                    return Refusal::BadObject;
                }
                const bool isKey = frame.next <= frame.object.keyCount;
                if (isKey && memo_[child].state != kUnseen && !memo_[child].keyChecked) {
                    Object key;
                    if (auto refusal = read(child, key)) {
                        return refusal;
                    }
                    if (auto refusal = checkKey(key)) {
                        return refusal;
                    }
                    memo_[child].keyChecked = true;
                }
                if (memo_[child].state == kOnPath) {
                    return Refusal::Cycle;
                }
                if (memo_[child].state == kDone) {
                    if (auto refusal = add(frame, child)) {
                        return refusal;
                    }
                    continue;
                }
                if (stack.size() >= limits_.maxDepth) {
                    return Refusal::TooDeep;
                }
                if (auto refusal = enter(child, stack, isKey)) {
                    return refusal;
                }
                continue;
            }
            const Frame done = frame;
            stack.pop_back();
            memo_[done.index] =
                Memo{done.expanded, static_cast<std::uint32_t>(done.nodes), done.depth, kDone};
            if (!stack.empty()) {
                if (auto refusal = add(stack.back(), done.index)) {
                    return refusal;
                }
            }
        }
        return std::nullopt;
    }

    // Counts the finished subtree of child into frame, once per use.
    std::optional<Refusal> add(Frame& frame, std::uint64_t child) {
        const Memo& done = memo_[child];
        frame.nodes += done.nodes;
        frame.expanded += done.expanded;
        frame.depth = std::max<std::uint32_t>(frame.depth, done.depth + 1);
        // Each part is within its bound, so the sums cannot wrap before this check.
        if (frame.nodes > limits_.maxNodes) {
            return Refusal::TooManyNodes;
        }
        if (frame.expanded > limits_.maxExpandedBytes) {
            return Refusal::TooLarge;
        }
        if (frame.depth > limits_.maxDepth) {
            return Refusal::TooDeep;
        }
        return std::nullopt;
    }

    std::optional<Refusal> enter(std::uint64_t index, std::vector<Frame>& stack,
                                 bool isKey = false) {
        Object object;
        if (auto refusal = read(index, object)) {
            return refusal;
        }
        if (isKey) {
            if (auto refusal = checkKey(object)) {
                return refusal;
            }
        }
        if (object.payload > limits_.maxExpandedBytes) {
            return Refusal::TooLarge;
        }
        if (object.refCount == 0) {
            // A leaf is done at once.
            memo_[index] = Memo{object.payload, 1, 1, kDone, isKey};
            if (!stack.empty()) {
                return add(stack.back(), index);
            }
            return std::nullopt;
        }
        memo_[index].state = kOnPath;
        stack.push_back(Frame{index, object, 0, 1, object.payload, 1});
        return std::nullopt;
    }

    // libplist takes a key for a C string (and asserts that it is one): a key must be a
    // string without NUL characters.
    static std::optional<Refusal> checkKey(const Object& key) {
        if (key.textUnit == 0) {
            return Refusal::BadObject;
        }
        if (key.textUnit == 1) {
            return std::memchr(key.text, 0, key.textLength) == nullptr
                       ? std::nullopt
                       : std::optional(Refusal::BadObject);
        }
        for (std::uint64_t i = 0; i < key.textLength; ++i) {
            if ((key.text[2 * i] | key.text[2 * i + 1]) == 0) {
                return Refusal::BadObject;
            }
        }
        return std::nullopt;
    }

    // The length that follows a marker whose low nibble is 0xF: an integer object.
    std::optional<Refusal> extendedLength(std::uint64_t& at, std::uint64_t& length) const {
        if (at >= objectsEnd_ || (bytes_[at] & 0xF0) != 0x10 || (bytes_[at] & 0x0F) > 3) {
            return Refusal::BadObject;
        }
        const std::uint64_t size = 1ULL << (bytes_[at] & 0x0F);
        ++at;
        if (size > objectsEnd_ - at) {
            return Refusal::OutsideFile;
        }
        length = readBigEndian(bytes_.data() + at, size);
        at += size;
        return std::nullopt;
    }

    std::optional<Refusal> read(std::uint64_t index, Object& object) const {
        const std::uint64_t offset = readBigEndian(table_ + index * offsetSize_, offsetSize_);
        if (offset < kHeaderSize || offset >= objectsEnd_) {
            return Refusal::OutsideFile;
        }
        const std::uint8_t marker = bytes_[offset];
        const unsigned type = marker >> 4;
        const unsigned info = marker & 0x0F;
        std::uint64_t at = offset + 1;
        const auto fits = [&](std::uint64_t size) { return size <= objectsEnd_ - at; };
        switch (type) {
            case 0x0:  // null, false, true, fill
                return info == 0x0 || info == 0x8 || info == 0x9 || info == 0xF
                           ? std::nullopt
                           : std::optional(Refusal::BadObject);
            case 0x1:  // integer of 2^info bytes
                if (info > 4) {
                    return Refusal::BadObject;
                }
                return fits(1ULL << info) ? std::nullopt : std::optional(Refusal::OutsideFile);
            case 0x2:  // real of 4 or 8 bytes
                if (info != 2 && info != 3) {
                    return Refusal::BadObject;
                }
                return fits(1ULL << info) ? std::nullopt : std::optional(Refusal::OutsideFile);
            case 0x3:  // date
                if (info != 3) {
                    return Refusal::BadObject;
                }
                return fits(8) ? std::nullopt : std::optional(Refusal::OutsideFile);
            case 0x8:  // UID of info + 1 bytes
                return fits(info + 1ULL) ? std::nullopt : std::optional(Refusal::OutsideFile);
            case 0x4:    // data
            case 0x5:    // ASCII string
            case 0x6:    // UTF-16 string, length in code units
            case 0x7: {  // UTF-8 string
                std::uint64_t length = info;
                if (info == 0xF) {
                    if (auto refusal = extendedLength(at, length)) {
                        return refusal;
                    }
                }
                const std::uint64_t unit = type == 0x6 ? 2 : 1;
                // No division on this path: length is below the file's size, so the product
                // cannot wrap.
                if (length > objectsEnd_ - at || length * unit > objectsEnd_ - at) {
                    return Refusal::OutsideFile;
                }
                // A UTF-16 unit becomes at most three bytes of UTF-8.
                object.payload = type == 0x6 ? length * 3 : length;
                if (type != 0x4) {
                    object.text = bytes_.data() + at;
                    object.textUnit = static_cast<unsigned>(unit);
                    object.textLength = length;
                }
                return std::nullopt;
            }
            case 0xA:    // array
            case 0xC:    // set
            case 0xD: {  // dictionary: keys, then values
                std::uint64_t length = info;
                if (info == 0xF) {
                    if (auto refusal = extendedLength(at, length)) {
                        return refusal;
                    }
                }
                const std::uint64_t refs = type == 0xD ? 2 : 1;
                if (length > objectsEnd_ - at || length * refSize_ * refs > objectsEnd_ - at) {
                    return Refusal::OutsideFile;
                }
                object.refs = bytes_.data() + at;
                object.refCount = length * refs;
                object.keyCount = type == 0xD ? length : 0;
                return std::nullopt;
            }
            default:
                return Refusal::BadObject;
        }
    }

    std::span<const std::uint8_t> bytes_;
    const JudgeLimits& limits_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::uint64_t objectsEnd_ = 0;
    const std::uint8_t* table_ = nullptr;
    std::uint64_t count_ = 0;
    // Per object: its finished subtree, counted once.
    struct Memo {
        std::uint64_t expanded = 0;
        std::uint32_t nodes = 0;
        std::uint32_t depth = 0;
        std::uint8_t state = kUnseen;
        bool keyChecked = false;  // a string without NUL, fit to be a key
    };
    std::vector<Memo> memo_;
};

bool isNameEnd(char c) {
    return c == '>' || c == '/' || static_cast<unsigned char>(c) <= ' ';
}

bool isContainer(std::string_view name) {
    return name == "array" || name == "dict" || name == "plist";
}

// Counts elements and the nesting of containers, from markup alone: what libplist builds
// from an XML list is at most one node per element. Where markup could be read two ways the
// reading with more nesting is taken: a declaration or comment ends at its first '>', only
// "<array/>" (the name right before "/>") is empty, and only "</array>" closes.
std::optional<Refusal> judgeXml(std::string_view text, const JudgeLimits& limits) {
    std::size_t nodes = 0;
    std::size_t depth = 0;
    const std::size_t size = text.size();
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at)) {
        const char next = at + 1 < size ? text[at + 1] : '\0';
        const std::size_t close = text.find('>', at + 1);
        if (close == std::string_view::npos) {
            return Refusal::MalformedMarkup;
        }
        if (next == '!' || next == '?') {
            at = close + 1;  // a comment, CDATA or a declaration
            continue;
        }
        const bool closing = next == '/';
        const std::size_t nameStart = at + (closing ? 2 : 1);
        std::size_t nameEnd = nameStart;
        while (nameEnd < close && !isNameEnd(text[nameEnd])) {
            ++nameEnd;
        }
        const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
        if (closing) {
            if (depth > 0 && nameEnd == close && isContainer(name)) {
                --depth;
            }
        } else {
            if (++nodes > limits.maxNodes) {
                return Refusal::TooManyNodes;
            }
            const bool empty = nameEnd + 1 == close && text[nameEnd] == '/';
            if (!empty && isContainer(name) && ++depth > limits.maxDepth) {
                return Refusal::TooDeep;
            }
        }
        at = close + 1;
    }
    return std::nullopt;
}

}  // namespace

std::string_view describe(Refusal refusal) {
    switch (refusal) {
        case Refusal::TooLarge:
            return "too large";
        case Refusal::TooManyNodes:
            return "too many nodes";
        case Refusal::TooDeep:
            return "nested too deep";
        case Refusal::Cycle:
            return "a reference cycle";
        case Refusal::OutsideFile:
            return "reaches outside the file";
        case Refusal::BadTrailer:
            return "a bad trailer";
        case Refusal::BadObject:
            return "a bad object";
        case Refusal::MalformedMarkup:
            return "malformed markup";
    }
    return "refused";
}

std::optional<Refusal> judge(std::span<const std::uint8_t> bytes, const JudgeLimits& limits) {
    if (bytes.size() > limits.maxBytes) {
        return Refusal::TooLarge;
    }
    // libplist takes whatever starts with "bplist" for a binary list.
    constexpr std::string_view kBinaryMagic = "bplist";
    if (bytes.size() >= kBinaryMagic.size() &&
        std::memcmp(bytes.data(), kBinaryMagic.data(), kBinaryMagic.size()) == 0) {
        if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), "bplist00", kHeaderSize) != 0) {
            return Refusal::BadTrailer;
        }
        return BinaryJudge(bytes, limits).run();
    }
    return judgeXml(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    limits);
}

}  // namespace plist
