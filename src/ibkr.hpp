// Records the feed clients hand to the application for trades, volume and company details.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quandrel {

struct TradeUpdate {
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct RtVolumeUpdate {
    double total_volume = 0.0;
    double vwap = 0.0;
};

struct CompanyInfo {
    std::string long_name;
    std::string industry;
    std::string category;
};

// What travels on the company-information channel: the feed clients always send a value.
using CompanyInfoUpdate = std::optional<CompanyInfo>;

}  // namespace quandrel
