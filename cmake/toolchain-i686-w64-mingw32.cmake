# Cross-compiling the 32-bit Windows program with mingw-w64 (i686).
set(BX_MINGW_ARCH i686)
set(BX_WINEARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
