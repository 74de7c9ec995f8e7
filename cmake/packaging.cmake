# Install rules and packages: a Debian package from the Linux build
# (`cpack -G DEB`), a tarball from the fully static Linux build
# (CTLSYNC_FULLY_STATIC, `cpack -G TGZ`), a zip from the Windows build
# (`cpack -G ZIP`).

set(CTLSYNC_EXAMPLE_FILES examples/control.fle)
set(CTLSYNC_EXPECTED_EXAMPLE_FILES examples/expected/control.fle)

if(WIN32)
  # The zip unpacks to one folder: ctlsync.exe, the text for Windows users,
  # the manual page as HTML, the notes on how files are written, the
  # copyright file and the example. The texts get CR LF line ends, which
  # every Windows editor shows as lines.
  install(TARGETS ctlsync RUNTIME DESTINATION .)
  set(ctlsync_windows_docs ${CMAKE_CURRENT_BINARY_DIR}/windows-docs)
  configure_file(packaging/README-Windows.txt.in ${ctlsync_windows_docs}/README-Windows.txt
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(COPYRIGHT ${ctlsync_windows_docs}/COPYRIGHT.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(docs/safety.md ${ctlsync_windows_docs}/docs/safety.md @ONLY NEWLINE_STYLE CRLF)
  # The manual page rendered by mandoc into one HTML file with its own
  # style, for a browser; rendered again whenever the page changes.
  find_program(CTLSYNC_MANDOC mandoc REQUIRED)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS man/ctlsync.1)
  execute_process(COMMAND ${CTLSYNC_MANDOC} -T html ${CMAKE_CURRENT_SOURCE_DIR}/man/ctlsync.1
                  OUTPUT_FILE ${ctlsync_windows_docs}/ctlsync.html
                  RESULT_VARIABLE ctlsync_mandoc_status)
  if(NOT ctlsync_mandoc_status EQUAL 0)
    message(FATAL_ERROR "mandoc could not render man/ctlsync.1: ${ctlsync_mandoc_status}")
  endif()
  install(FILES ${ctlsync_windows_docs}/README-Windows.txt ${ctlsync_windows_docs}/COPYRIGHT.txt
                ${ctlsync_windows_docs}/ctlsync.html DESTINATION .)
  install(FILES ${ctlsync_windows_docs}/docs/safety.md DESTINATION docs)
  install(FILES ${CTLSYNC_EXAMPLE_FILES} DESTINATION examples)
  install(FILES ${CTLSYNC_EXPECTED_EXAMPLE_FILES} DESTINATION examples/expected)
else()
  include(GNUInstallDirs)

  # The manual page carries the version in its title line; a release that
  # forgets to update it stops here rather than ship a page that names
  # another version.
  set(ctlsync_manual_source ${CMAKE_CURRENT_SOURCE_DIR}/man/ctlsync.1)
  file(STRINGS ${ctlsync_manual_source} ctlsync_manual_title REGEX "^\\.TH ")
  if(NOT ctlsync_manual_title MATCHES "\"ctlsync ${PROJECT_VERSION}\"")
    message(FATAL_ERROR
      "man/ctlsync.1 does not name version ${PROJECT_VERSION} in its .TH line: ${ctlsync_manual_title}")
  endif()

  # The changelog's latest entry must name the version too: Debian's tools
  # take it for the package's version.
  set(ctlsync_changelog_source ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog)
  file(STRINGS ${ctlsync_changelog_source} ctlsync_changelog_head LIMIT_COUNT 1)
  if(NOT ctlsync_changelog_head MATCHES "^ctlsync \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR
      "packaging/changelog does not begin with version ${PROJECT_VERSION}: ${ctlsync_changelog_head}")
  endif()
endif()

if(CTLSYNC_FULLY_STATIC)
  # The tarball unpacks to one folder: the program, a short text on what it
  # is and how to run it, its manual page (for `man ./ctlsync.1`), the
  # notes on how files are written, the copyright file and the example.
  install(TARGETS ctlsync RUNTIME DESTINATION .)
  configure_file(packaging/README-tarball.txt.in ${CMAKE_CURRENT_BINARY_DIR}/tarball-docs/README.txt @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarball-docs/README.txt man/ctlsync.1 COPYRIGHT DESTINATION .)
  install(FILES docs/safety.md DESTINATION docs)
  install(FILES ${CTLSYNC_EXAMPLE_FILES} DESTINATION examples)
  install(FILES ${CTLSYNC_EXPECTED_EXAMPLE_FILES} DESTINATION examples/expected)
elseif(NOT WIN32)
  # Both are installed compressed, as Debian keeps manual pages and changelogs.
  find_program(CTLSYNC_GZIP gzip REQUIRED)
  set(ctlsync_compressed)
  foreach(source ${ctlsync_manual_source} ${ctlsync_changelog_source})
    get_filename_component(name ${source} NAME)
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/compressed/${name})
    add_custom_command(
      OUTPUT ${copy}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
      COMMAND ${CTLSYNC_GZIP} -9nf ${copy}
      DEPENDS ${source}
      COMMENT "Compressing ${name}"
      VERBATIM)
    list(APPEND ctlsync_compressed ${copy}.gz)
  endforeach()
  add_custom_target(ctlsync_compressed_docs ALL DEPENDS ${ctlsync_compressed})

  install(TARGETS ctlsync RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/compressed/ctlsync.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md ${CMAKE_CURRENT_BINARY_DIR}/compressed/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The README's links, as they are in a clone: the documents of docs/ and
  # the manual page's source beside it.
  install(FILES docs/performance.md docs/safety.md docs/source.md docs/testing.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  install(FILES man/ctlsync.1 DESTINATION ${CMAKE_INSTALL_DOCDIR}/man)
  install(FILES COPYRIGHT DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
  # The lintian override belongs to the package alone: `cmake --install`
  # leaves it out, and the package's build installs its component too.
  install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME ctlsync COMPONENT debian_package EXCLUDE_FROM_ALL)
  install(FILES ${CTLSYNC_EXAMPLE_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  install(FILES ${CTLSYNC_EXPECTED_EXAMPLE_FILES}
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/expected)
endif()

set(CPACK_PACKAGE_NAME ctlsync)
set(CPACK_PACKAGE_VENDOR "ctlsync maintainers")
set(CPACK_PACKAGE_CONTACT "ctlsync maintainers <maintainers@users.noreply.c-seed-5dc5ccd9.example>")
# Debian wants the synopsis under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "control-file updater for the APPUNO, APPDUE and APPTRE COBOL applications")
set(CPACK_PACKAGE_DESCRIPTION
  "ctlsync rewrites control.fle, the DOS control file of the APPUNO, APPDUE and
APPTRE COBOL applications, in the directory it is started in: it keeps the
trimmed records of kinds A to Z, drops every old file-assignment record and
appends the 58 records of the fixed file-assignment table, carrying over the
drive prefixes of five drive-kept files. The old file is replaced only when
the new one is complete.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME "ctlsync-${PROJECT_VERSION}-win64")
  else()
    set(CPACK_PACKAGE_FILE_NAME "ctlsync-${PROJECT_VERSION}-win32")
  endif()
elseif(CTLSYNC_FULLY_STATIC)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME "ctlsync-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # ctlsync_<version>_<architecture>.deb
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends: computed by dpkg-shlibdeps
  # Everything `cmake --install` installs, and what only the package carries.
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/;${CMAKE_BINARY_DIR};${PROJECT_NAME};debian_package;/")
endif()

include(CPack)
