# Cross builds: the header-only libraries (asio, CLI11, nlohmann-json) are not
# in the target's sysroot, so they are taken from the build host, each one on
# its own through links in one folder of the build tree. The host's whole
# include folder is never searched: its C library headers are not the target's.
# Expects DEVIP_HOST_HEADER_DIR from the toolchain file.

set(DEVIP_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${DEVIP_HOST_HEADERS})
foreach(entry asio.hpp asio CLI nlohmann)
  if(EXISTS ${DEVIP_HOST_HEADER_DIR}/${entry})
    file(CREATE_LINK ${DEVIP_HOST_HEADER_DIR}/${entry} ${DEVIP_HOST_HEADERS}/${entry} SYMBOLIC)
  endif()
endforeach()

set(ASIO_INCLUDE_DIR ${DEVIP_HOST_HEADERS} CACHE PATH "asio headers" FORCE)

# Lets find_package(NAME CONFIG) find `target` as a header target over the
# same folder, when the host has the library's `folder`.
function(devip_host_header_package name target folder)
  if(NOT EXISTS ${DEVIP_HOST_HEADERS}/${folder})
    return()
  endif()
  set(config_dir ${CMAKE_BINARY_DIR}/host-packages/${name})
  file(WRITE ${config_dir}/${name}Config.cmake
       "if(NOT TARGET ${target})\n"
       "  add_library(${target} INTERFACE IMPORTED)\n"
       "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES \"${DEVIP_HOST_HEADERS}\")\n"
       "endif()\n")
  set(${name}_DIR ${config_dir} CACHE PATH "${name} headers from the build host" FORCE)
endfunction()

# The simulator's command line and event log.
devip_host_header_package(CLI11 CLI11::CLI11 CLI)
devip_host_header_package(nlohmann_json nlohmann_json::nlohmann_json nlohmann)
