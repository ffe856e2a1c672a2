# The QUIC feed benchmark runs the relay simulator and makes throwaway certificates.
if(TARGET quandrel-quic_bench)
  target_compile_definitions(quandrel-quic_bench PRIVATE
    QUANDREL_BIN_DIR="${CMAKE_BINARY_DIR}/bin" QUANDREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_include_directories(quandrel-quic_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/core)
  if(TARGET quandrel-relay-sim)
    add_dependencies(quandrel-quic_bench quandrel-relay-sim)
  endif()
endif()
