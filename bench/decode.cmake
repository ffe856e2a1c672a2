# The decode benchmark compares our envelope decoder with two MessagePack libraries: msgpuck
# (a Debian package) and msgpack-cxx, whose headers are fetched at configure time because its
# Debian package cannot be installed next to Boost 1.81. Without them the benchmark still builds.
if(TARGET quandrel-decode_bench)
  find_path(MSGPUCK_INCLUDE_DIR msgpuck.h REQUIRED)
  find_library(MSGPUCK_LIBRARY msgpuck REQUIRED)
  target_include_directories(quandrel-decode_bench SYSTEM PRIVATE ${MSGPUCK_INCLUDE_DIR})
  target_link_libraries(quandrel-decode_bench PRIVATE ${MSGPUCK_LIBRARY})

  set(msgpack_cxx_dir ${CMAKE_BINARY_DIR}/third_party/msgpack-cxx)
  execute_process(
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fetch-msgpack-cxx ${msgpack_cxx_dir}
    RESULT_VARIABLE msgpack_cxx_result OUTPUT_QUIET ERROR_QUIET)
  if(msgpack_cxx_result EQUAL 0 AND EXISTS ${msgpack_cxx_dir}/include/msgpack.hpp)
    target_include_directories(quandrel-decode_bench SYSTEM PRIVATE ${msgpack_cxx_dir}/include)
    target_compile_definitions(quandrel-decode_bench PRIVATE QUANDREL_HAVE_MSGPACK_CXX=1 MSGPACK_NO_BOOST)
  else()
    message(STATUS "decode benchmark: msgpack-cxx headers unavailable, building without that peer")
    target_compile_definitions(quandrel-decode_bench PRIVATE QUANDREL_HAVE_MSGPACK_CXX=0)
  endif()
endif()
