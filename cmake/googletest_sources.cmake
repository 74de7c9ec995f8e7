# GoogleTest built with the project's own toolchain from the sources that
# Debian's googletest package installs, for a cross build, where the system's
# prebuilt libraries do not fit. Tests are listed when ctest runs, not at
# build time, since the test programs run only under the emulator.
set(CTLSYNC_GOOGLETEST_SOURCES /usr/src/googletest CACHE PATH "GoogleTest sources")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${CTLSYNC_GOOGLETEST_SOURCES} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
