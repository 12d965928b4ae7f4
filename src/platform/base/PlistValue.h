// Property-list values: the data every notification, record and remote call carries.
//
// A Value is a plain copyable variant. Integers keep their signedness so that values
// read from a property list or received from a client round-trip exactly.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plist {

class Value;

using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

struct Data {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Data&, const Data&) = default;
};

// A point in time as seconds since 1970-01-01 00:00:00 UTC.
struct Date {
    double secondsSince1970 = 0;
    friend bool operator==(const Date&, const Date&) = default;
};

class Value {
  public:
    using Storage = std::variant<bool, std::int64_t, std::uint64_t, double, std::string, Data, Date,
                                 Array, Dictionary>;

    Value() : storage_(Dictionary{}) {}
    Value(bool v) : storage_(v) {}
    Value(int v) : storage_(std::int64_t{v}) {}
    Value(std::int64_t v) : storage_(v) {}
    Value(std::uint64_t v) : storage_(v) {}
    Value(double v) : storage_(v) {}
    Value(const char* v) : storage_(std::string(v)) {}
    Value(std::string_view v) : storage_(std::string(v)) {}
    Value(std::string v) : storage_(std::move(v)) {}
    Value(Data v) : storage_(std::move(v)) {}
    Value(Date v) : storage_(v) {}
    Value(Array v) : storage_(std::move(v)) {}
    Value(Dictionary v) : storage_(std::move(v)) {}

    const Storage& storage() const { return storage_; }

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(storage_);
    }
    // Null when the value is of another kind.
    template <class T>
    const T* get() const {
        return std::get_if<T>(&storage_);
    }
    template <class T>
    T* get() {
        return std::get_if<T>(&storage_);
    }

    const std::string* string() const { return get<std::string>(); }
    const Dictionary* dictionary() const { return get<Dictionary>(); }
    const Array* array() const { return get<Array>(); }
    // Either integer kind, converted; nullopt for anything else.
    std::optional<std::int64_t> integer() const;

    friend bool operator==(const Value&, const Value&) = default;

  private:
    Storage storage_;
};

// A readable rendering for logs and test failures.
std::ostream& operator<<(std::ostream& out, const Value& value);

// A dictionary entry of the given kind, or null.
template <class T>
const T* find(const Dictionary& dict, std::string_view key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : it->second.get<T>();
}

}  // namespace plist
