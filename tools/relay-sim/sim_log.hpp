// The simulator's logger (target "quandrel::relay_sim", standard error).
#pragma once

#include "log.hpp"

namespace quandrel::sim {

inline spdlog::logger& logger() {
    static const auto l = log::get("quandrel::relay_sim");
    return *l;
}

}  // namespace quandrel::sim
