# BLAKE3 from the official C sources that Debian ships inside librust-blake3-dev, compiled here as
# a static library with the x86-64 assembly kernels (the library dispatches at run time).
file(GLOB TAVORO_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT TAVORO_BLAKE3_DIRS)
list(POP_BACK TAVORO_BLAKE3_DIRS TAVORO_BLAKE3_DIR)
if(NOT TAVORO_BLAKE3_DIR OR NOT EXISTS ${TAVORO_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c; "
                      "install librust-blake3-dev (scripts/install-deps.sh)")
endif()
add_library(tavoro_blake3 STATIC
  ${TAVORO_BLAKE3_DIR}/blake3.c
  ${TAVORO_BLAKE3_DIR}/blake3_dispatch.c
  ${TAVORO_BLAKE3_DIR}/blake3_portable.c
  ${TAVORO_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${TAVORO_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${TAVORO_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${TAVORO_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(tavoro_blake3 SYSTEM PUBLIC ${TAVORO_BLAKE3_DIR})
