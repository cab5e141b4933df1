# The Windows program BxUpdate.exe: the Win32 renderer of Form1, WinMain and the resources.
# Included by window/CMakeLists.txt when building for Windows (mingw-w64).
enable_language(RC)

# The icon and the manifest are listed so that a missing one fails the configure.
add_executable(BxUpdate WIN32 main_win32.cpp form1_win32.cpp bxupdate.rc bxupdate.ico
                              bxupdate.manifest)
target_link_libraries(BxUpdate PRIVATE bxupdate_core bxupdate_platform_ui bxupdate_form
                                       bxupdate_version comctl32 gdi32 user32 bx_warnings)
set_target_properties(BxUpdate PROPERTIES OUTPUT_NAME BxUpdate)

# The resources name the icon and the manifest relative to this folder.
set_source_files_properties(bxupdate.rc PROPERTIES
  COMPILE_FLAGS "-I${CMAKE_CURRENT_SOURCE_DIR} -I${PROJECT_BINARY_DIR}/generated"
  OBJECT_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bxupdate.ico;${CMAKE_CURRENT_SOURCE_DIR}/bxupdate.manifest;${PROJECT_BINARY_DIR}/generated/bxupdate_version.h")

# The program goes where the decoder library is installed, so that it finds it beside itself.
install(TARGETS BxUpdate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
