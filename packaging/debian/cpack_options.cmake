# Read by cpack for each generator. Each Debian package's description starts with its own
# synopsis; CPack would put the project's one summary in front of both.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
