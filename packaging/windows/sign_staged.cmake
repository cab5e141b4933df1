# Run by cpack before it packs the zip (CPACK_PRE_BUILD_SCRIPTS): signs the program and the
# reference decoder as they were installed into the staging folder, stripped (scripts/sign).
file(GLOB_RECURSE bx_signed LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.dll")
if(bx_signed)
  execute_process(COMMAND "${CPACK_BXUPDATE_SIGN}" ${bx_signed} COMMAND_ERROR_IS_FATAL ANY)
endif()
