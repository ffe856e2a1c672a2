// quandrel-gui with a full chart history at start: the window as a user runs it, but with the
// last 30 minutes already in the ring (fill_chart_history, ending now), so that bench/chart-history
// can time get_chart_history and the drawing of a full history in the real window without
// running it for half an hour. A benchmark build only; quandrel-gui itself has no such switch.
#include "chart_fill.hpp"
#include "startup.hpp"

#include <chrono>

int main(int argc, char** argv) {
    return quandrel::app::run(argc, argv, [](quandrel::app::AppState& state) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        quandrel::bench::fill_chart_history(state.chart, "ABAT", quandrel::app::chart_capacity, now);
    });
}
