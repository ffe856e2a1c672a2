# One place for warning and sanitizer flags.
add_library(quandrel_warnings INTERFACE)
target_compile_options(quandrel_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(QUANDREL_WERROR)
  target_compile_options(quandrel_warnings INTERFACE -Werror)
endif()

if(QUANDREL_SANITIZE)
  # -O1 keeps every check and the stack traces readable, and runs the unit tests several times
  # faster than -O0.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1)
  # g++ 12 at -O1 with the sanitizers reports Asio's coroutine frames as freed by a mismatched
  # operator delete and parts of <regex> as maybe uninitialized (false positives of its
  # inliner). AddressSanitizer checks real mismatches at run time (alloc-dealloc-mismatch), and
  # the optimised tree still builds with both warnings.
  add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()
