# The Linux program bxupdate on Qt6 Widgets: the renderer of Form1, program start, the icon as a
# Qt resource, and the install rules for the program, its desktop entry and its icon.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

target_sources(bxupdate_cli PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/console_posix.cpp)

add_library(bxupdate_form_qt STATIC ${CMAKE_CURRENT_SOURCE_DIR}/form1_qt.cpp
                                    ${CMAKE_CURRENT_SOURCE_DIR}/command_line_qt.cpp)
target_link_libraries(bxupdate_form_qt PUBLIC bxupdate_core bxupdate_platform_ui bxupdate_form
                                              bxupdate_cli Qt6::Widgets
                                       PRIVATE bx_warnings)

add_executable(bxupdate ${CMAKE_CURRENT_SOURCE_DIR}/main_qt.cpp
                        ${CMAKE_CURRENT_SOURCE_DIR}/bxupdate.qrc)
set_target_properties(bxupdate PROPERTIES AUTORCC ON)
target_link_libraries(bxupdate PRIVATE bxupdate_form_qt bxupdate_core bxupdate_platform_ui
                                       bxupdate_form bxupdate_cli bxupdate_version Qt6::Widgets
                                       bx_warnings)

install(TARGETS bxupdate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/bxupdate.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT program)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/bxupdate.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps COMPONENT program)
