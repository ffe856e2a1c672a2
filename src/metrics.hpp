// Order-flow statistics derived from the displayed book: book pressure with a z-score against
// its recent history, a running sum of recent imbalances (the cumulative delta) and counts of
// recent best-bid moves.
//
// The depth forwarder feeds the tracker once per emitted depth update, so every window counts
// emissions, not book changes and not time. Nothing here locks: the application keeps one
// tracker behind its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quandrel {

// A queue of at most `capacity` values, oldest first, whose storage is allocated once, at
// construction.
template <typename T>
class RingBuffer {
public:
    explicit RingBuffer(std::size_t capacity) : data_(capacity) {}

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return data_.size(); }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    // The i-th value, 0 being the oldest. Requires i < size().
    [[nodiscard]] const T& operator[](std::size_t i) const noexcept {
        return data_[wrap(head_ + i)];
    }
    [[nodiscard]] const T& front() const noexcept { return data_[head_]; }

    // Throws std::length_error when full: the capacity is part of the caller's design.
    void push_back(const T& value);
    // Requires !empty().
    T pop_front() noexcept {
        T v = data_[head_];
        head_ = wrap(head_ + 1);
        --size_;
        return v;
    }

private:
    [[nodiscard]] std::size_t wrap(std::size_t i) const noexcept {
        return i >= data_.size() ? i - data_.size() : i;
    }

    std::vector<T> data_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

template <typename T>
void RingBuffer<T>::push_back(const T& value) {
    if (size_ == data_.size()) throw std::length_error("ring buffer is full");
    data_[wrap(head_ + size_)] = value;
    ++size_;
}

// Appends `value` to `window` and adds it to `sum`; if the window then holds more than
// `max_len` values, removes the oldest and subtracts it from `sum`. The sum is kept by these
// additions and subtractions, never recomputed. `window` needs room for max_len + 1 values.
void push_window(RingBuffer<double>& window, double& sum, std::size_t max_len, double value);

struct MetricsSnapshot {
    double pressure = 1.0;
    std::optional<double> pressure_z;  // absent until five pressures are known
    double cumulative_delta = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
};

class MetricsTracker {
public:
    static constexpr std::size_t kPressureHistory = 20;
    static constexpr std::size_t kImbalanceWindow = 100;
    static constexpr std::size_t kTicks = 20;
    static constexpr std::size_t kMinPressuresForZ = 5;
    static constexpr double kMinDeviation = 1e-9;
    static constexpr double kTickThreshold = 0.00001;

    // Allocates every window, each with room for its limit plus one value.
    MetricsTracker();

    // One step, fed with the sums of total_size over the bid and ask ladders as sent to the
    // page (after the depth cut) and the best bid of the same book view. Allocates nothing.
    //  - pressure = bid_total / ask_total, or 1.0 when ask_total <= 0; the last 20 are kept;
    //  - pressure_z = (pressure - mean) / population sd over those, once there are 5; 0.0 when
    //    the sd is not above 1e-9;
    //  - imbalance = (bid - ask) / (bid + ask), pushed to a window of 100 only when
    //    bid + ask > 0; cumulative_delta is the window's running sum;
    //  - a best bid more than 0.00001 above (below) the previous one is an uptick (downtick);
    //    the last 20 ticks are counted. An absent best bid changes nothing; a present one
    //    always becomes the previous one.
    MetricsSnapshot update(std::int64_t bid_total, std::int64_t ask_total,
                           std::optional<double> best_bid);

    [[nodiscard]] std::optional<double> last_bid() const noexcept { return last_bid_; }
    [[nodiscard]] double imbalance_sum() const noexcept { return imbalance_sum_; }
    [[nodiscard]] const RingBuffer<double>& pressure_history() const noexcept {
        return pressure_history_;
    }
    [[nodiscard]] const RingBuffer<double>& imbalance_window() const noexcept {
        return imbalance_window_;
    }
    [[nodiscard]] const RingBuffer<std::int8_t>& ticks() const noexcept { return ticks_; }

private:
    std::optional<double> last_bid_;
    RingBuffer<double> pressure_history_;
    RingBuffer<double> imbalance_window_;
    double imbalance_sum_ = 0.0;
    RingBuffer<std::int8_t> ticks_;
};

}  // namespace quandrel
