# Session benchmarks: the depth emission, its JSON encoding against nlohmann::json, and whole
# sessions against the relay simulator. Run them with bench/session-throughput.
if(QUANDREL_BUILD_APP)
  add_executable(quandrel-session-bench ${CMAKE_CURRENT_SOURCE_DIR}/session.cpp)
  target_link_libraries(quandrel-session-bench PRIVATE quandrel_app_lib benchmark::benchmark quandrel_warnings)
  target_include_directories(quandrel-session-bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/app)
  target_compile_definitions(quandrel-session-bench PRIVATE QUANDREL_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  if(TARGET quandrel-relay-sim)
    add_dependencies(quandrel-session-bench quandrel-relay-sim)
  endif()
endif()
