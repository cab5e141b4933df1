# The Windows program BxUpdate.exe: the command line's console, the Win32 renderer of Form1,
# WinMain and the window's resources.
enable_language(RC)

target_sources(bxupdate_cli PRIVATE ${bx_cli_dir}/console_win32.cpp
                                    ${bx_cli_dir}/decoder_place_win32.cpp)

add_library(bxupdate_form_win32 STATIC ${bx_window_dir}/form1_win32.cpp)
target_link_libraries(bxupdate_form_win32 PUBLIC bxupdate_core bxupdate_platform_ui bxupdate_form
                                                 comctl32 gdi32 user32 ole32
                                          PRIVATE bx_warnings)

# The icon and the manifest are listed so that a missing one fails the configure.
add_executable(BxUpdate WIN32 main_win32.cpp ${bx_window_dir}/bxupdate.rc
                              ${bx_window_dir}/bxupdate.ico ${bx_window_dir}/bxupdate.manifest)
target_link_libraries(BxUpdate PRIVATE bxupdate_app bxupdate_form_win32 bxupdate_cli
                                       bxupdate_version bx_warnings)
set_target_properties(BxUpdate PROPERTIES OUTPUT_NAME BxUpdate)

# The resources name the icon and the manifest relative to the window's folder.
set_source_files_properties(${bx_window_dir}/bxupdate.rc PROPERTIES
  COMPILE_FLAGS "-I${bx_window_dir} -I${PROJECT_BINARY_DIR}/generated"
  OBJECT_DEPENDS "${bx_window_dir}/bxupdate.ico;${bx_window_dir}/bxupdate.manifest;${PROJECT_BINARY_DIR}/generated/bxupdate_version.h")

# The program at the top of its folder, where the maker's Varnok.dll goes beside it; our reference
# decoder in reference/ (varnok/), so that it never shadows the maker's.
install(TARGETS BxUpdate RUNTIME DESTINATION . COMPONENT program)
