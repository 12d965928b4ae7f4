// The values the SQLite layer binds and fetches: text, a number that remembers the C type it
// was made from, byte data, the null marker, or something SQLite cannot hold (a date).
//
// Threading: plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/base/PlistValue.h"

// The null marker: a column or parameter holding SQL NULL.
struct NGSQLiteNull {
    friend bool operator==(NGSQLiteNull, NGSQLiteNull) = default;
};

// A number and the C type it is stored as; binding chooses the engine call by that type.
class NGSQLiteNumber {
  public:
    using Storage =
        std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                     std::uint16_t, std::uint32_t, std::uint64_t, float, double>;

    template <class T>
    requires std::is_arithmetic_v<T>
    explicit NGSQLiteNumber(T value) : storage_(normalized(value)) {}

    const Storage& storage() const { return storage_; }
    bool isFloatingPoint() const;
    // Bytes of the stored C type (1 for bool).
    std::size_t storedSize() const;
    double doubleValue() const;
    std::int64_t int64Value() const;
    // The value converted to a signed 32-bit integer, wrapping as a C cast does.
    std::int32_t int32Value() const;
    // Zero is false, anything else true.
    bool boolValue() const;
    // The number as text: integers in decimal, floating point as the shortest exact form.
    std::string description() const;

    friend bool operator==(const NGSQLiteNumber&, const NGSQLiteNumber&) = default;

  private:
    // long and long long are both 64 bits here; fold them onto the fixed-width alternatives.
    template <class T>
    static auto normalized(T value) {
        if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T>) {
            return value;
        } else if constexpr (std::is_signed_v<T>) {
            if constexpr (sizeof(T) == 1) {
                return static_cast<std::int8_t>(value);
            } else if constexpr (sizeof(T) == 2) {
                return static_cast<std::int16_t>(value);
            } else if constexpr (sizeof(T) == 4) {
                return static_cast<std::int32_t>(value);
            } else {
                return static_cast<std::int64_t>(value);
            }
        } else {
            if constexpr (sizeof(T) == 1) {
                return static_cast<std::uint8_t>(value);
            } else if constexpr (sizeof(T) == 2) {
                return static_cast<std::uint16_t>(value);
            } else if constexpr (sizeof(T) == 4) {
                return static_cast<std::uint32_t>(value);
            } else {
                return static_cast<std::uint64_t>(value);
            }
        }
    }

    Storage storage_;
};

class NGSQLiteValue {
  public:
    using Storage =
        std::variant<NGSQLiteNull, std::string, NGSQLiteNumber, plist::Data, plist::Date>;

    NGSQLiteValue() = default;  // the null marker
    NGSQLiteValue(NGSQLiteNull) {}
    NGSQLiteValue(std::string text) : storage_(std::move(text)) {}
    NGSQLiteValue(const char* text) : storage_(std::string(text)) {}
    NGSQLiteValue(NGSQLiteNumber number) : storage_(number) {}
    NGSQLiteValue(plist::Data data) : storage_(std::move(data)) {}
    NGSQLiteValue(plist::Date date) : storage_(date) {}

    const Storage& storage() const { return storage_; }
    bool isNull() const { return std::holds_alternative<NGSQLiteNull>(storage_); }
    const std::string* text() const { return std::get_if<std::string>(&storage_); }
    const NGSQLiteNumber* number() const { return std::get_if<NGSQLiteNumber>(&storage_); }
    const plist::Data* data() const { return std::get_if<plist::Data>(&storage_); }

    // As the log lines print values: text as it is, numbers in decimal, data as hex in groups
    // of four bytes between angle brackets, "<null>" for the null marker, a date in UTC.
    std::string description() const;

    friend bool operator==(const NGSQLiteValue&, const NGSQLiteValue&) = default;

  private:
    Storage storage_;
};

// Names to values: a result row (column names) or named parameters to bind.
using NGSQLiteDictionary = std::map<std::string, NGSQLiteValue, std::less<>>;
using NGSQLiteRow = NGSQLiteDictionary;
