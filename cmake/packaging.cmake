# Packages and what goes into them besides the programs: the manual pages, the Debian documents,
# the Windows read-me files. The version is project()'s.
#   Linux:   cpack makes bxupdate_<version>_<arch>.deb and bxupdate-reference-decoder_...deb.
#   Windows: cpack makes BxUpdate-<version>-win32.zip; the target bxupdate_msi makes
#            BxUpdate-<version>.msi with wixl (32-bit builds, when wixl is there).
# The programs' own install rules (window/, varnok/) put each file into a component:
#   program    the program, desktop entry, icon, manual page (both install routes)
#   decoder    the reference decoder (both routes); on Linux varnok-encode with its manual page
#   decoder_library, decoder_package_library
#              libVarnok.so: in lib/ for cmake --install; in lib/bxupdate/ in the package alone
#   program_package, decoder_package
#              what only the Debian packages hold (documents, /etc/bxupdate); not installed by
#              cmake --install
set(bx_packaging_source ${PROJECT_SOURCE_DIR}/packaging)
set(bx_packaging_binary ${PROJECT_BINARY_DIR}/packaging)

set(CPACK_PACKAGE_NAME bxupdate)
set(CPACK_PACKAGE_VENDOR "${BXUPDATE_PUBLISHER}")
# Where the uninstall entry sends a user for help and about the program; a release build names
# its own.
set(BXUPDATE_HOMEPAGE "https://example.org/bxupdate/" CACHE STRING
    "The installer's HelpLink and URLInfoAbout")
set(CPACK_PACKAGE_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
set(CPACK_PACKAGE_VERSION_MINOR ${PROJECT_VERSION_MINOR})
set(CPACK_PACKAGE_VERSION_PATCH ${PROJECT_VERSION_PATCH})
set(CPACK_PACKAGE_VERSION
    ${CPACK_PACKAGE_VERSION_MAJOR}.${CPACK_PACKAGE_VERSION_MINOR}.${CPACK_PACKAGE_VERSION_PATCH})
set(BXUPDATE_PACKAGE_MAINTAINER "BxUpdate developers <bxupdate@example.org>"
    CACHE STRING "Maintainer field of the Debian packages and signature of their changelog")
set(CPACK_PACKAGE_CONTACT "${BXUPDATE_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
  # The read-me files, plain text in CR LF and Windows-1252: README.txt from the part of
  # README.md that it marks for them, LIESMICH.txt from its German twin.
  include(${PROJECT_SOURCE_DIR}/cmake/python.cmake)
  set(bx_readme_txt ${bx_packaging_source}/windows/readme_txt.py)
  set(bx_readme_title "BxUpdate ${BXUPDATE_VERSION_TEXT} (${PROJECT_VERSION})")
  add_custom_command(
    OUTPUT ${bx_packaging_binary}/README.txt ${bx_packaging_binary}/LIESMICH.txt
    COMMAND ${BX_PYTHON3} -B ${bx_readme_txt} --title ${bx_readme_title} --marked
            ${PROJECT_SOURCE_DIR}/README.md ${bx_packaging_binary}/README.txt
    COMMAND ${BX_PYTHON3} -B ${bx_readme_txt} --title ${bx_readme_title}
            ${bx_packaging_source}/windows/LIESMICH.md ${bx_packaging_binary}/LIESMICH.txt
    DEPENDS ${bx_readme_txt} ${PROJECT_SOURCE_DIR}/README.md
            ${bx_packaging_source}/windows/LIESMICH.md
    COMMENT "The read-me files README.txt and LIESMICH.txt"
    VERBATIM)
  add_custom_target(bxupdate_readme_txt ALL DEPENDS ${bx_packaging_binary}/README.txt
                                                    ${bx_packaging_binary}/LIESMICH.txt)
  install(FILES ${bx_packaging_binary}/LIESMICH.txt ${bx_packaging_binary}/README.txt
          DESTINATION . COMPONENT program)

  set(bx_windows_arch ${BX_WINDOWS_ARCH})
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME BxUpdate-${CPACK_PACKAGE_VERSION}-${bx_windows_arch})
  # BxUpdate.exe and its host BxUpdateHost.exe at the top of the zip, the reference decoder in
  # reference/; all signed where
  # the environment names a certificate (scripts/sign).
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(BX_SIGN ${PROJECT_SOURCE_DIR}/scripts/sign)
  set(CPACK_BXUPDATE_SIGN ${BX_SIGN})  # for the script below, which sees CPACK_ variables only
  set(CPACK_PRE_BUILD_SCRIPTS ${bx_packaging_source}/windows/sign_staged.cmake)
  include(CPack)

  # The installer for the 32-bit program files folder. wixl takes its sources as relative paths.
  # Its ProductCode is made from the version within the UpgradeCode's namespace: one per version.
  find_program(BX_WIXL wixl)
  if(BX_WIXL AND bx_windows_arch STREQUAL win32)
    set(BX_UPGRADE_CODE 4CFF1FCA-F163-4D66-AEFE-D248A27CD94D)
    string(UUID BX_PRODUCT_CODE NAMESPACE ${BX_UPGRADE_CODE} NAME "BxUpdate ${PROJECT_VERSION}"
           TYPE SHA1 UPPER)
    configure_file(${bx_packaging_source}/windows/bxupdate.wxs.in
                   ${bx_packaging_binary}/bxupdate.wxs @ONLY)
    set(bx_msi ${CPACK_OUTPUT_FILE_PREFIX}/BxUpdate-${CPACK_PACKAGE_VERSION}.msi)
    add_custom_command(
      OUTPUT ${bx_msi}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CPACK_OUTPUT_FILE_PREFIX}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:BxUpdate>
              $<TARGET_FILE:bxupdate_decoder_host> $<TARGET_FILE:Varnok> ${bx_packaging_binary}
      COMMAND ${CMAKE_STRIP} BxUpdate.exe BxUpdateHost.exe Varnok.dll
      COMMAND ${BX_SIGN} BxUpdate.exe BxUpdateHost.exe Varnok.dll
      COMMAND ${BX_WIXL} --arch x86 -D BxUpdateExe=BxUpdate.exe
              -D BxUpdateHostExe=BxUpdateHost.exe -D VarnokDll=Varnok.dll
              -D DocDir=. -o ${bx_msi} bxupdate.wxs
      COMMAND ${BX_SIGN} ${bx_msi}
      DEPENDS BxUpdate bxupdate_decoder_host Varnok ${bx_packaging_binary}/bxupdate.wxs
              ${bx_packaging_binary}/LIESMICH.txt ${bx_packaging_binary}/README.txt
      WORKING_DIRECTORY ${bx_packaging_binary}
      COMMENT "Windows installer BxUpdate-${CPACK_PACKAGE_VERSION}.msi"
      VERBATIM)
    add_custom_target(bxupdate_msi DEPENDS ${bx_msi})
  endif()
  return()
endif()

# Linux: manual pages and the Debian documents, compressed as Debian keeps them.
find_program(BX_GZIP gzip REQUIRED)
set(bx_compressed)
function(bx_configure_compressed source name)
  configure_file(${source} ${bx_packaging_binary}/${name} @ONLY)
  add_custom_command(OUTPUT ${bx_packaging_binary}/${name}.gz
                     COMMAND ${BX_GZIP} -9nkf ${name}
                     DEPENDS ${bx_packaging_binary}/${name}
                     WORKING_DIRECTORY ${bx_packaging_binary}
                     VERBATIM)
  set(bx_compressed ${bx_compressed} ${bx_packaging_binary}/${name}.gz PARENT_SCOPE)
endfunction()
bx_configure_compressed(${bx_packaging_source}/bxupdate.1.in bxupdate.1)
bx_configure_compressed(${bx_packaging_source}/varnok-encode.1.in varnok-encode.1)
bx_configure_compressed(${bx_packaging_source}/debian/changelog.in changelog)
add_custom_target(bxupdate_packaging_files ALL DEPENDS ${bx_compressed})

install(FILES ${bx_packaging_binary}/bxupdate.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT program)
install(FILES ${bx_packaging_binary}/varnok-encode.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT decoder)
foreach(package_component IN ITEMS bxupdate:program_package
                                   bxupdate-reference-decoder:decoder_package)
  string(REPLACE ":" ";" package_component ${package_component})
  list(GET package_component 0 package)
  list(GET package_component 1 component)
  install(FILES ${bx_packaging_source}/debian/copyright ${bx_packaging_binary}/changelog.gz
          DESTINATION share/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# The drive links' folder, with a read-me saying how to map a drive (a conffile).
install(FILES ${bx_packaging_source}/dosdevices.README DESTINATION /etc/bxupdate/dosdevices
        RENAME README COMPONENT program_package EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL program program_package decoder decoder_package_library
                         decoder_package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Values go into CPackConfig.cmake escaped, so that the description's backslash stays one.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE bxupdate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE ${bx_packaging_source}/debian/cpack_options.cmake)

set(CPACK_DEBIAN_BXUPDATE_PACKAGE_NAME bxupdate)
set(CPACK_DEBIAN_BXUPDATE_DESCRIPTION "option update for Brelvix driver settings files
bxupdate reads an option code from the carrier file a:\\CODE.INI, has the
driver maker's decoder library turn it into an option text, lets the
technician choose the driver's settings file (Drv<type>.ini) and writes the
keys Code and OPT into its section [Driver]. Every other byte of the settings
file is kept, and a write that fails leaves the file as it was.

Drive letters are mapped to folders through links in /etc/bxupdate/dosdevices,
and a user's own in ~/.config/bxupdate/dosdevices.
The maker's decoder library goes into /usr/local/lib/bxupdate/; the package
bxupdate-reference-decoder holds a stand-in for testing.")
set(CPACK_DEBIAN_BXUPDATE_PACKAGE_SUGGESTS bxupdate-reference-decoder)
set(CPACK_DEBIAN_BXUPDATE_PACKAGE_CONTROL_EXTRA
    ${bx_packaging_source}/debian/conffiles ${bx_packaging_source}/debian/postrm)

set(CPACK_DEBIAN_REFERENCE_DECODER_PACKAGE_NAME bxupdate-reference-decoder)
set(CPACK_DEBIAN_REFERENCE_DECODER_DESCRIPTION "reference option decoder for bxupdate
A stand-in for the driver maker's decoder library, with the same entry: it
turns option codes made by varnok-encode back into option texts, for testing
bxupdate and making test media. It goes into /usr/lib/bxupdate/, which
bxupdate searches after /usr/local/lib/bxupdate/, so that the maker's library
is always used when it is there.")
set(CPACK_DEBIAN_REFERENCE_DECODER_PACKAGE_ENHANCES bxupdate)
# Both packages hold libraries in /usr/lib/bxupdate/ (the reference decoder; the window's module),
# a folder below /usr/lib that CPack's own dependency scan takes for one of ld.so's, giving the
# packages postinst and postrm scripts that run ldconfig. The program opens each by its full name,
# so ldconfig has nothing to do with them: each package's dependencies are found with
# dpkg-shlibdeps by cpack_options.cmake instead, from the built files that this list names.
set(CPACK_DEBIAN_BXUPDATE_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_REFERENCE_DECODER_PACKAGE_SHLIBDEPS OFF)
set(CPACK_BXUPDATE_PACKAGE_BINARIES_FILE ${bx_packaging_binary}/package_binaries.cmake)
set(CPACK_BXUPDATE_SHLIBDEPS_DIR ${bx_packaging_binary}/shlibdeps)
file(GENERATE OUTPUT ${CPACK_BXUPDATE_PACKAGE_BINARIES_FILE}
     CONTENT "set(bx_package_binaries_BXUPDATE \"$<TARGET_FILE:bxupdate>;$<TARGET_FILE:bxupdate_decoder_host>;$<TARGET_FILE:bxupdate_window_module>\")
set(bx_package_binaries_REFERENCE_DECODER \"$<TARGET_FILE:Varnok>;$<TARGET_FILE:varnok-encode>\")\n")

include(CPack)
cpack_add_component_group(bxupdate)
cpack_add_component_group(reference_decoder)
foreach(component IN ITEMS program program_package)
  cpack_add_component(${component} GROUP bxupdate)
endforeach()
foreach(component IN ITEMS decoder decoder_package_library decoder_package)
  cpack_add_component(${component} GROUP reference_decoder)
endforeach()
