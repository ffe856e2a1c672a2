// A growable byte buffer whose tail can be written through a raw pointer without zero-filling
// first: the hot path of the simulator encodes millions of small messages a second into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace quandrel::sim {

class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t capacity) { reserve(capacity); }

    [[nodiscard]] std::uint8_t* data() noexcept { return data_.get(); }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.get(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data_.get()), size_};
    }

    void clear() noexcept { size_ = 0; }
    void resize(std::size_t n) {
        reserve(n);
        size_ = n;
    }

    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        std::size_t cap = capacity_ == 0 ? 256 : capacity_;
        while (cap < n) cap *= 2;
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
        if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = cap;
    }

    // Room for at least `n` more bytes; write them through the pointer, then commit().
    [[nodiscard]] std::uint8_t* prepare(std::size_t n) {
        reserve(size_ + n);
        return data_.get() + size_;
    }
    void commit(std::size_t n) noexcept { size_ += n; }
    // Sets the end to `p`, a pointer obtained from prepare() and advanced by the writer.
    void commit_to(const std::uint8_t* p) noexcept { size_ = static_cast<std::size_t>(p - data_.get()); }

    void append(const void* p, std::size_t n) {
        std::memcpy(prepare(n), p, n);
        size_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void push_back(std::uint8_t b) {
        *prepare(1) = b;
        ++size_;
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace quandrel::sim
