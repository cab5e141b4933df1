# The word size at which this machine runs Windows programs under Wine, asked of the tests' Wine
# harness (tests/lib/wine.py arch): win32 where it runs 32-bit programs, win64 where its kernel
# runs none (no IA-32 emulation; Wine's 32-bit loader then fails with "Exec format error").
# Gives BX_WINE_ARCH.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/python.cmake)
execute_process(COMMAND ${BX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/../tests/lib/wine.py arch
                OUTPUT_VARIABLE BX_WINE_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
