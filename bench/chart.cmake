# The chart's history: a full 30-minute ring answered as get_chart_history does, and its memory;
# and the window started with a full ring, for bench/chart-history.
if(QUANDREL_BUILD_APP)
  add_executable(quandrel-chart-bench ${CMAKE_CURRENT_SOURCE_DIR}/chart.cpp)
  target_link_libraries(quandrel-chart-bench PRIVATE quandrel_app_lib benchmark::benchmark quandrel_warnings)
  add_executable(quandrel-gui-full-chart ${CMAKE_CURRENT_SOURCE_DIR}/gui_full_chart.cpp)
  target_link_libraries(quandrel-gui-full-chart PRIVATE quandrel_app_lib quandrel_warnings)
endif()
