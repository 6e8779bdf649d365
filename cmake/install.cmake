# What `cmake --install` puts where, and the Debian package that CPack makes
# of it (make package). Linux only: the Windows build ships a zip instead.
include(GNUInstallDirs)

set(DEVIP_PROGRAMS devip)
foreach(program devipctl devip-sim)
  if(TARGET ${program})
    list(APPEND DEVIP_PROGRAMS ${program})
  endif()
endforeach()
install(TARGETS ${DEVIP_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages: scdoc sources in man/, built to compressed roff at build time.
find_program(DEVIP_SCDOC scdoc REQUIRED)
find_program(DEVIP_GZIP gzip REQUIRED)
set(DEVIP_MAN_PAGES)
foreach(program ${DEVIP_PROGRAMS})
  set(source ${PROJECT_SOURCE_DIR}/man/${program}.1.scd)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "${program} has no man page: write man/${program}.1.scd")
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${DEVIP_SCDOC} -DGZIP=${DEVIP_GZIP} -DSOURCE=${source} -DOUTPUT=${page}
            -P ${PROJECT_SOURCE_DIR}/cmake/man-page.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/man-page.cmake
    COMMENT "man page ${program}(1)")
  list(APPEND DEVIP_MAN_PAGES ${page})
endforeach()
add_custom_target(man-pages ALL DEPENDS ${DEVIP_MAN_PAGES})
install(FILES ${DEVIP_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/bash-completion/devipctl AND TARGET devipctl)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/devipctl
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
# devipctl keep as a systemd service, not enabled: under /usr (the package)
# in /lib/systemd/system, where Debian's packages keep their units; under
# another prefix inside it.
if(TARGET devipctl)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(DEVIP_UNIT_DIR /lib/systemd/system)
  else()
    set(DEVIP_UNIT_DIR lib/systemd/system)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/devip-keep.service DESTINATION ${DEVIP_UNIT_DIR})
endif()
# The Wireshark dissector installs itself (tools/wireshark).

# Debian keeps a package's documents under /usr/share/doc/<package>, with its
# copyright file and, for a package that is its own upstream, changelog.gz.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The documents the README links to and the man pages name, in docs/ beside it
# as in the source tree, so that those references resolve; the JSON schema
# that json.md links to among them.
file(GLOB DEVIP_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png
     ${PROJECT_SOURCE_DIR}/docs/*.json)
install(FILES ${DEVIP_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
set(DEVIP_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${DEVIP_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND ${DEVIP_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog.Debian > ${DEVIP_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog.Debian)
add_custom_target(changelog ALL DEPENDS ${DEVIP_CHANGELOG})
install(FILES ${DEVIP_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME devip)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The devip authors")
set(CPACK_PACKAGE_CONTACT "The devip authors <devip@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list embedded LAN devices and change their IP settings")
# Debian wants the long description in lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION "devip listens on every local IPv4 interface for the table that embedded
network devices broadcast, lists the devices, and gives one of them a new IP
address and mask, a new root IP address and mask, or switches its DHCP client
on or off, through a small reliable exchange of UDP broadcasts that reaches a
device even in another subnet. devipctl does the same jobs for scripts, with
JSON output, exit codes and verification; devip-sim plays simulated devices
for tests.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The dissector is only a file; it needs Wireshark to be of use.
set(CPACK_DEBIAN_DEVIP_PACKAGE_SUGGESTS "wireshark | tshark")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# One package per component: devip, and python3-devip with the module when it is built.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL devip)
set(CPACK_DEBIAN_DEVIP_PACKAGE_NAME devip)
# Each package's long description; CPack puts the summary above it.
set(CPACK_DEBIAN_DEVIP_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
if(DEVIP_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-devip)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # Built for one Python version: its ABI tag is in the module's file name.
  math(EXPR DEVIP_PYTHON_NEXT "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${DEVIP_PYTHON_NEXT})")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "This package holds the Python 3 module devip, for test rigs and
commissioning scripts: scan, set_ip, set_root_ip, dhcp, apply of a plan and
watch on devipctl's engine, in the Python process, with typed results and
exceptions.")
endif()

set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
