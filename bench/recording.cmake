# The recording's cost per envelope: the feed thread's share and the writer thread's, over the
# simulator's own envelopes.
if(TARGET quandrel_relay_sim)
  add_executable(quandrel-recording-bench ${CMAKE_CURRENT_SOURCE_DIR}/recording.cpp)
  target_link_libraries(quandrel-recording-bench PRIVATE quandrel_relay_sim quandrel_core benchmark::benchmark
    quandrel_warnings)
endif()
