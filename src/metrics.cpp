/*
 * Turns each pair of book totals and best bid into one snapshot of statistics. An update pushes
 * the new pressure, then where possible an imbalance and a tick, into bounded windows, and reads
 * the results back from them. The imbalance sum is carried between calls, while the z-score and
 * tick counts are worked out afresh each time.
 */
#include "metrics.hpp"

#include <cmath>

namespace quandrel {

void push_window(RingBuffer<double>& window, double& sum, std::size_t max_len, double value) {
    window.push_back(value);
    sum += value;
    if (window.size() > max_len) sum -= window.pop_front();
}

// The extra slot is needed because values are pushed before the oldest is dropped, and a full
// RingBuffer throws.
MetricsTracker::MetricsTracker()
    : pressure_history_(kPressureHistory + 1),
      imbalance_window_(kImbalanceWindow + 1),
      ticks_(kTicks + 1) {}

MetricsSnapshot MetricsTracker::update(std::int64_t bid_total, std::int64_t ask_total,
                                       std::optional<double> best_bid) {
    MetricsSnapshot out;

    out.pressure = ask_total > 0 ? static_cast<double>(bid_total) / static_cast<double>(ask_total)
                                 : 1.0;
    pressure_history_.push_back(out.pressure);
    if (pressure_history_.size() > kPressureHistory) pressure_history_.pop_front();

    const std::size_t n = pressure_history_.size();
    // The history already includes the current pressure. Four values of 1.0 and then 2.0 give mean
    // 1.2, sd 0.4 and a z-score of 2.
    if (n >= kMinPressuresForZ) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += pressure_history_[i];
        const double mean = sum / static_cast<double>(n);
        double squares = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = pressure_history_[i] - mean;
            squares += d * d;
        }
        const double sd = std::sqrt(squares / static_cast<double>(n));
        out.pressure_z = sd > kMinDeviation ? (out.pressure - mean) / sd : 0.0;
    }

    // The totals are 64-bit: their sum and difference are taken exactly when they fit, and in
    // floating point when they would overflow.
    std::int64_t both;
    const bool sum_overflows = __builtin_add_overflow(bid_total, ask_total, &both);
    // A sum can overflow only when both totals have the same sign, so the sign of bid_total is the
    // sign of the true sum.
    const bool positive = sum_overflows ? bid_total > 0 : both > 0;
    if (positive) {
        std::int64_t diff;
        const double numerator =
            __builtin_sub_overflow(bid_total, ask_total, &diff)
                ? static_cast<double>(bid_total) - static_cast<double>(ask_total)
                : static_cast<double>(diff);
        const double denominator =
            sum_overflows ? static_cast<double>(bid_total) + static_cast<double>(ask_total)
                          : static_cast<double>(both);
        // Totals of 300 and 100 push 0.5.
        push_window(imbalance_window_, imbalance_sum_, kImbalanceWindow, numerator / denominator);
    }

    if (best_bid) {
        // The first bid seen only sets the baseline.
        if (last_bid_) {
            std::int8_t tick = 0;
            if (*best_bid > *last_bid_ + kTickThreshold) {
                tick = 1;
            } else if (*best_bid < *last_bid_ - kTickThreshold) {
                tick = -1;
            }
            if (tick != 0) {
                ticks_.push_back(tick);
                if (ticks_.size() > kTicks) ticks_.pop_front();
            }
        }
        // Updated even without a tick, so a drift in steps within the threshold is not counted,
        // however far it goes.
        last_bid_ = best_bid;
    }

    out.cumulative_delta = imbalance_sum_;
    for (std::size_t i = 0; i < ticks_.size(); ++i) {
        out.upticks += ticks_[i] > 0 ? 1 : 0;
        out.downticks += ticks_[i] < 0 ? 1 : 0;
    }
    return out;
}

}  // namespace quandrel
