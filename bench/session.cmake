# Session benchmarks: the depth emission, its JSON encoding against nlohmann::json, and whole
# sessions against the relay simulator. Run them with bench/session-throughput.
if(QUANDREL_BUILD_APP)
  add_executable(quandrel-session-bench ${CMAKE_CURRENT_SOURCE_DIR}/session.cpp)
  target_link_libraries(quandrel-session-bench PRIVATE quandrel_app_lib quandrel_test_support benchmark::benchmark
                        quandrel_warnings)
endif()
