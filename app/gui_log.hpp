// The desktop program's logger (target "quandrel_gui"), looked up once for the whole program.
#pragma once

#include "log.hpp"

#include <memory>

namespace quandrel::app {

inline const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = log::get(log::gui_target);
    return l;
}

}  // namespace quandrel::app
