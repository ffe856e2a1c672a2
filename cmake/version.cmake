# The version of every program: PROJECT_VERSION, and `git describe` when built from a checkout.
# A small source written at build time, rewritten only when its text changes, so that a new
# commit recompiles one file and relinks the programs instead of rebuilding everything.
set(QUANDREL_VERSION_SOURCE ${CMAKE_BINARY_DIR}/generated/version_info.cpp)
add_custom_target(quandrel_version_source
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${QUANDREL_VERSION_SOURCE}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/write_version.cmake
  BYPRODUCTS ${QUANDREL_VERSION_SOURCE}
  VERBATIM)

add_library(quandrel_version STATIC ${QUANDREL_VERSION_SOURCE})
add_dependencies(quandrel_version quandrel_version_source)
target_include_directories(quandrel_version PUBLIC ${CMAKE_SOURCE_DIR}/src)
