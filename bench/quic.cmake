# The QUIC feed benchmark runs the relay simulator and makes throwaway certificates.
if(TARGET quandrel-quic_bench)
  target_link_libraries(quandrel-quic_bench PRIVATE quandrel_test_support)
endif()
