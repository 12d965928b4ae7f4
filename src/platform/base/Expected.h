// A result or the Error that stands in its place: what a call that can fail returns instead
// of throwing. Operations that make nothing return std::optional<Error> (empty is success);
// Expected<void> is only the result of a remote call without results, so that every typed
// call has one shape.
//
//   Expected<std::string> path = client.mainBundlePath();
//   if (!path.has_value()) { report(path.error()); }
//
// An Expected<bool> has no operator bool: whether the call succeeded and what it answered
// are two questions, so it asks has_value() and value() (or compares, `r == true`).
// [[nodiscard]]: a result that is dropped is a failure nobody hears of.
//
// value() without a value ends the process with the error's description: reading a result
// that is not there is a fault of the caller, checked first with has_value().
//
// Threading: a plain value; any thread.
#pragma once

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/Error.h"

namespace expected_detail {

[[noreturn]] inline void noValue(const Error& error) {
    std::fprintf(stderr, "Expected::value() holds an error: %s\n", error.describe().c_str());
    std::abort();
}

}  // namespace expected_detail

template <class T>
class [[nodiscard]] Expected {
  public:
    static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "an Error is the failure itself");

    // NOLINTBEGIN(google-explicit-constructor): a value or an Error converts, as returned.
    template <class U = T>
    requires std::constructible_from<T, U&&> &&(!std::same_as<std::remove_cvref_t<U>, Expected>)&&(
        !std::same_as<std::remove_cvref_t<U>, Error>)Expected(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
    // NOLINTEND(google-explicit-constructor)

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const requires(!std::is_same_v<T, bool>) { return has_value(); }

    T& value() & {
        check();
        return std::get<0>(state_);
    }
    const T& value() const& {
        check();
        return std::get<0>(state_);
    }
    T&& value() && {
        check();
        return std::get<0>(std::move(state_));
    }
    // The value, or fallback when there is an error.
    template <class U = T>
    T value_or(U&& fallback) const& requires std::copy_constructible<T> {
        return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U = T>
    T value_or(U&& fallback) && {
        return has_value() ? std::get<0>(std::move(state_))
                           : static_cast<T>(std::forward<U>(fallback));
    }

    // The error; only when !has_value().
    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }
    // The error as the value-less shape: empty when this holds a value.
    std::optional<Error> takeError() && {
        if (has_value()) {
            return std::nullopt;
        }
        return std::get<1>(std::move(state_));
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Equal to a plain value when it holds one equal to it (as std::expected).
    friend bool operator==(const Expected& expected, const T& other) {
        return expected.has_value() && *expected == other;
    }

  private:
    void check() const {
        if (!has_value()) {
            expected_detail::noValue(std::get<1>(state_));
        }
    }

    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
  public:
    Expected() = default;
    Expected(Error error)  // NOLINT(google-explicit-constructor): returned as the failure
        : error_(std::move(error)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const {
        if (failed_) {
            expected_detail::noValue(error_);
        }
    }
    // The error; only when !has_value().
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

  private:
    Error error_;
    bool failed_ = false;
};
