// Base of the forward-only enumerators of this folder: anything that hands out paths one at a
// time through nextObject() can be walked with a range-for loop.
//
// Threading: an enumerator and its iterators are used by one thread at a time.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

class Enumerator {
  public:
    virtual ~Enumerator() = default;

    // The next path, or nothing once the enumeration has ended (normally or by an error).
    virtual std::optional<std::string> nextObject() = 0;

    // An input iterator: each step calls nextObject() once.
    class Iterator {
      public:
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::input_iterator_tag;

        explicit Iterator(Enumerator& owner) : owner_(&owner) { current_ = owner_->nextObject(); }
        const std::string& operator*() const { return *current_; }
        const std::string* operator->() const { return &*current_; }
        Iterator& operator++() {
            current_ = owner_->nextObject();
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const Iterator& it, std::default_sentinel_t) {
            return !it.current_.has_value();
        }

      private:
        Enumerator* owner_;
        std::optional<std::string> current_;
    };

    // Starting an iteration reads the first object; enumerators cannot be rewound.
    Iterator begin() { return Iterator(*this); }
    std::default_sentinel_t end() { return {}; }

  protected:
    Enumerator() = default;
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;
};
