# The chart's history: a full 30-minute ring answered as get_chart_history does, and its memory.
if(QUANDREL_BUILD_APP)
  add_executable(quandrel-chart-bench ${CMAKE_CURRENT_SOURCE_DIR}/chart.cpp)
  target_link_libraries(quandrel-chart-bench PRIVATE quandrel_app_lib benchmark::benchmark quandrel_warnings)
endif()
