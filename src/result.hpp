// A value or an error text: what core operations that can fail return.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quandrel {

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    static Result failure(std::string text) { return Result(std::in_place_index<1>, std::move(text)); }

    [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    [[nodiscard]] const std::string& error() const { return std::get<1>(v_); }

private:
    template <std::size_t I, typename A>
    Result(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
    std::variant<T, std::string> v_;
};

// Success or an error text, for operations without a value.
class [[nodiscard]] Status {
public:
    Status() = default;
    static Status failure(std::string text) { return Status(std::move(text)); }
    [[nodiscard]] bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

private:
    explicit Status(std::string text) : failed_(true), error_(std::move(text)) {}
    bool failed_ = false;
    std::string error_;
};

}  // namespace quandrel
