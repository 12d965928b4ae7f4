/*
 * Narrows a property-list value's two integer kinds to one signed type, and renders a value as
 * text. Rendering visits the variant; arrays and dictionaries come back through operator<< for
 * their items, so nested values recurse.
 */
#include "platform/base/PlistValue.h"

#include <iomanip>
#include <ostream>

namespace plist {

std::optional<std::int64_t> Value::integer() const {
    if (const auto* i = get<std::int64_t>()) {
        return *i;
    }
    if (const auto* u = get<std::uint64_t>()) {
        return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

}  // namespace plist

namespace plist {

std::ostream& operator<<(std::ostream& out, const Value& value) {
    struct Printer {
        std::ostream& out;
        void operator()(bool b) const { out << (b ? "true" : "false"); }
        void operator()(std::int64_t i) const { out << i; }
        // The suffix keeps the two integer kinds apart in the output: an unsigned 5 prints as 5u.
        void operator()(std::uint64_t u) const { out << u << 'u'; }
        // 17 significant digits tell any two different doubles apart; 0.1 prints as
        // 0.10000000000000001.
        void operator()(double d) const { out << std::setprecision(17) << d; }
        void operator()(const std::string& s) const { out << std::quoted(s); }
        void operator()(const Data& d) const {
            out << '<' << std::hex << std::setfill('0');
            for (auto b : d.bytes) {
                // The width holds for one output only, so it is set again for each byte; the cast
                // prints a number, not a character. Bytes 10 and 255 give 0aff.
                out << std::setw(2) << static_cast<int>(b);
            }
            out << std::dec << '>';
        }
        void operator()(const Date& d) const {
            out << "date(" << std::setprecision(17) << d.secondsSince1970 << ')';
        }
        void operator()(const Array& a) const {
            out << '(';
            for (std::size_t i = 0; i < a.size(); ++i) {
                out << (i ? ", " : "") << a[i];
            }
            out << ')';
        }
        void operator()(const Dictionary& d) const {
            out << '{';
            for (const auto& [key, item] : d) {
                out << std::quoted(key) << " = " << item << "; ";
            }
            out << '}';
        }
    };
    std::visit(Printer{out}, value.storage());
    return out;
}

}  // namespace plist
