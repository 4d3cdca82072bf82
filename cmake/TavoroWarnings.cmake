# Warnings that every target of ours compiles with; third-party code is not built with them.
# TAVORO_WERROR turns them into errors, so that CI refuses a change that brings a new warning;
# local builds keep it off to let work in progress compile.
option(TAVORO_WERROR "Treat the project's warnings as errors" OFF)
add_library(tavoro_warnings INTERFACE)
target_compile_options(tavoro_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor
    -Wimplicit-fallthrough>)
if(TAVORO_WERROR)
  target_compile_options(tavoro_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()

# g++ before 14 may warn that a coroutine frame allocated by the promise's own operator new
# (asio's awaitables recycle their frames) is freed by a mismatched delete; it is not (GCC bug
# 109224), and whether the warning shows depends on how large the frame is. AddressSanitizer
# still checks every allocation against its deallocation.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
  target_compile_options(tavoro_warnings INTERFACE
                         $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()
