# The Linux program bxupdate on Qt6 Widgets: the command line's console and Qt's reading of its
# options, the renderer of Form1, program start, the icon as a Qt resource, and the install rules
# for the program, its desktop entry and its icon.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

target_sources(bxupdate_cli PRIVATE ${bx_cli_dir}/console_posix.cpp
                                    ${bx_cli_dir}/decoder_place_posix.cpp)

add_library(bxupdate_cli_qt STATIC ${bx_cli_dir}/command_line_qt.cpp)
target_link_libraries(bxupdate_cli_qt PUBLIC bxupdate_cli Qt6::Core PRIVATE bx_warnings)

add_library(bxupdate_form_qt STATIC ${bx_window_dir}/form1_qt.cpp)
target_link_libraries(bxupdate_form_qt PUBLIC bxupdate_core bxupdate_platform_ui bxupdate_form
                                              Qt6::Widgets
                                       PRIVATE bx_warnings)

add_executable(bxupdate ${CMAKE_CURRENT_SOURCE_DIR}/main_qt.cpp ${bx_window_dir}/bxupdate.qrc)
set_target_properties(bxupdate PROPERTIES AUTORCC ON)
target_link_libraries(bxupdate PRIVATE bxupdate_app bxupdate_form_qt bxupdate_core
                                       bxupdate_platform_ui bxupdate_form bxupdate_cli
                                       bxupdate_cli_qt bxupdate_version Qt6::Widgets bx_warnings)

install(TARGETS bxupdate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${bx_window_dir}/bxupdate.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT program)
install(FILES ${bx_window_dir}/bxupdate.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps COMPONENT program)
