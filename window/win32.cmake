# The Windows program BxUpdate.exe: the Win32 renderer of Form1, WinMain and the resources.
# Included by window/CMakeLists.txt when building for Windows (mingw-w64).
enable_language(RC)

target_sources(bxupdate_cli PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/console_win32.cpp)

add_library(bxupdate_form_win32 STATIC ${CMAKE_CURRENT_SOURCE_DIR}/form1_win32.cpp)
target_link_libraries(bxupdate_form_win32 PUBLIC bxupdate_core bxupdate_platform_ui bxupdate_form
                                                 comctl32 gdi32 user32 ole32
                                          PRIVATE bx_warnings)

# The icon and the manifest are listed so that a missing one fails the configure.
add_executable(BxUpdate WIN32 main_win32.cpp bxupdate.rc bxupdate.ico bxupdate.manifest)
target_link_libraries(BxUpdate PRIVATE bxupdate_form_win32 bxupdate_cli bxupdate_version
                                       bx_warnings)
set_target_properties(BxUpdate PROPERTIES OUTPUT_NAME BxUpdate)

# The resources name the icon and the manifest relative to this folder.
set_source_files_properties(bxupdate.rc PROPERTIES
  COMPILE_FLAGS "-I${CMAKE_CURRENT_SOURCE_DIR} -I${PROJECT_BINARY_DIR}/generated"
  OBJECT_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bxupdate.ico;${CMAKE_CURRENT_SOURCE_DIR}/bxupdate.manifest;${PROJECT_BINARY_DIR}/generated/bxupdate_version.h")

# The program at the top of its folder, where the maker's Varnok.dll goes beside it; our reference
# decoder in reference/ (varnok/), so that it never shadows the maker's.
install(TARGETS BxUpdate RUNTIME DESTINATION . COMPONENT program)
