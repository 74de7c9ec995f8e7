# The compile and link flags of a Debian package build, from dpkg-buildflags,
# passed on as debhelper passes them to CMake: CPPFLAGS with CFLAGS and with
# CXXFLAGS, LDFLAGS with every link of a program. CTLSYNC_DEB_BUILD_MAINT_OPTIONS
# is the DEB_BUILD_MAINT_OPTIONS to ask with: the preset package gives
# "hardening=+all" (fortified functions, stack protector, full RELRO with
# immediate binding, PIE); empty, as in every other build, nothing changes.
#
# Included before project(): the flags become the first values of
# CMAKE_C_FLAGS, CMAKE_CXX_FLAGS and CMAKE_EXE_LINKER_FLAGS in the cache of a
# new build tree, where they can be read and overridden like any others.
# dpkg-buildflags runs in the source directory, which its file-prefix map
# makes "." in the debug data.
set(CTLSYNC_DEB_BUILD_MAINT_OPTIONS "" CACHE STRING
  "Take the compile and link flags from dpkg-buildflags with these DEB_BUILD_MAINT_OPTIONS")

if(CTLSYNC_DEB_BUILD_MAINT_OPTIONS)
  find_program(CTLSYNC_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT CTLSYNC_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "The Debian package's build takes its flags from dpkg-buildflags, which is "
                        "not installed: install dpkg-dev (apt-get install dpkg-dev).")
  endif()
  foreach(flags CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${CTLSYNC_DEB_BUILD_MAINT_OPTIONS}
              ${CTLSYNC_DPKG_BUILDFLAGS} --get ${flags}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      OUTPUT_VARIABLE ctlsync_dpkg_${flags}
      OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  set(CMAKE_C_FLAGS_INIT "${ctlsync_dpkg_CFLAGS} ${ctlsync_dpkg_CPPFLAGS}")
  set(CMAKE_CXX_FLAGS_INIT "${ctlsync_dpkg_CXXFLAGS} ${ctlsync_dpkg_CPPFLAGS}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${ctlsync_dpkg_LDFLAGS}")
  message(STATUS "dpkg-buildflags (${CTLSYNC_DEB_BUILD_MAINT_OPTIONS}): C++ ${CMAKE_CXX_FLAGS_INIT}; link ${CMAKE_EXE_LINKER_FLAGS_INIT}")
endif()
