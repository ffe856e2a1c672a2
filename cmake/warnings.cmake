# One place for warning and sanitizer flags.
add_library(quandrel_warnings INTERFACE)
target_compile_options(quandrel_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(QUANDREL_WERROR)
  target_compile_options(quandrel_warnings INTERFACE -Werror)
endif()

if(QUANDREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
