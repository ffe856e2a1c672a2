# Full builds (scripts/test, CI, a fresh checkout) spend most of their time parsing, instantiating
# and generating the same Boost.Asio/Beast coroutine templates again in every source. The big
# targets are therefore compiled in batches of sources, one translation unit per batch (CMake's
# unity build), which does that work once per batch. Each source still compiles on its own:
# -DQUANDREL_UNITY_BUILD=OFF builds them one by one (what an editor or clang-tidy sees), and must
# keep building.
option(QUANDREL_UNITY_BUILD "Compile the libraries, the simulator and the unit tests in batches of sources" ON)
set(QUANDREL_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")

# Compiles `target`'s sources in batches (when QUANDREL_UNITY_BUILD is on). A source that cannot
# share a translation unit with others is marked SKIP_UNITY_BUILD_INCLUSION where it is listed,
# with the reason.
# g++'s -Wsubobject-linkage (on by default) warns of a type with internal linkage inside a class
# defined in an included file, where it would break the one-definition rule between the files
# including it. In a batch every source is an included file, and g++ 12 counts the frame of each
# coroutine as such a class, so every coroutine holding an anonymous-namespace helper would be
# reported. The warning stays on in the sources built one by one (QUANDREL_UNITY_BUILD=OFF, and
# every other target).
function(quandrel_unity_build target)
  if(QUANDREL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${QUANDREL_UNITY_BATCH_SIZE}
      # A source's own diagnostic pragmas end with it, as when it is compiled alone.
      UNITY_BUILD_CODE_BEFORE_INCLUDE "#pragma GCC diagnostic push"
      UNITY_BUILD_CODE_AFTER_INCLUDE "#pragma GCC diagnostic pop")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
