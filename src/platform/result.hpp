#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tarvex::platform {

// A value or an error (an error text unless told otherwise).
template <class T, class E = std::string> class Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    E& error() { return std::get<1>(v_); }
    const E& error() const { return std::get<1>(v_); }

  private:
    template <std::size_t I, class A>
    Result(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
    std::variant<T, E> v_;
};

// The outcome of an operation with no value: success, or why it failed. Like Result,
// `if (auto s = f())` means success.
class Status {
  public:
    static Status success() { return Status(); }
    static Status failure(std::string error) {
        Status s;
        s.error_ = std::move(error);
        return s;
    }

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return *error_; }

  private:
    Status() = default;
    std::optional<std::string> error_;
};

} // namespace tarvex::platform
