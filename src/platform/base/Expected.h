// The result of an operation that makes a value: the value, or the Error that kept it from
// being made. Operations that make nothing return std::optional<Error> (empty is success).
//
// Asking a result for what it does not hold (value() of an error, error() of a value) is a
// fault of the caller and ends the process.
//
// Threading: a plain value; an object belongs to one thread at a time.
#pragma once

#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "platform/base/Error.h"

template <class T>
class Expected {
  public:
    Expected(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : storage_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return storage_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(checked(true)); }
    const T& value() const& { return std::get<0>(checked(true)); }
    T&& value() && { return std::get<0>(std::move(checked(true))); }

    const Error& error() const& { return std::get<1>(checked(false)); }
    Error&& error() && { return std::get<1>(std::move(checked(false))); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The value, or fallback where there is none; for callers to whom a failure is nothing.
    T value_or(T fallback) && {
        return has_value() ? std::get<0>(std::move(storage_)) : std::move(fallback);
    }

    // The error as the value-less shape: empty when this holds a value.
    std::optional<Error> takeError() && {
        if (has_value()) {
            return std::nullopt;
        }
        return std::get<1>(std::move(storage_));
    }

  private:
    std::variant<T, Error>& checked(bool wantValue) {
        if (has_value() != wantValue) {
            std::abort();
        }
        return storage_;
    }
    const std::variant<T, Error>& checked(bool wantValue) const {
        if (has_value() != wantValue) {
            std::abort();
        }
        return storage_;
    }

    std::variant<T, Error> storage_;
};
