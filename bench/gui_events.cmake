# Event delivery to the page: a separate program on the desktop shell (the product has no test
# hooks). Run it with bench/gui-events.
if(QUANDREL_BUILD_APP)
  add_executable(quandrel-gui-events-bench ${CMAKE_CURRENT_SOURCE_DIR}/gui_events.cpp)
  target_link_libraries(quandrel-gui-events-bench PRIVATE quandrel_app_lib quandrel_warnings)
endif()
