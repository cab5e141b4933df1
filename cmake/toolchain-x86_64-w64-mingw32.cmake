# Cross-compiling the 64-bit Windows program with mingw-w64 (x86_64), for a 64-bit decoder.
set(BX_MINGW_ARCH x86_64)
set(BX_WINEARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
