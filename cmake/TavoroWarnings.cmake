# Warnings that every target of ours compiles with; third-party code is not built with them.
add_library(tavoro_warnings INTERFACE)
target_compile_options(tavoro_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor
    -Wimplicit-fallthrough>)
