# devip -h (also with more words) prints exactly the help lines: no scan, no
# pause. For builds whose program runs under an emulator (Wine):
#   cmake -DDEVIP=devip.exe -DEMULATOR=wine -P help.cmake
# Windows ends lines with CR LF, so lines are compared without their ends.

set(expected "No input : Set Device IP;-h  :  hepl ;root : Set Device Root IP;dhcp : open or shutdown dhcp")

foreach(args "-h" "-h;root;dhcp")
  execute_process(COMMAND ${EMULATOR} ${DEVIP} ${args}
                  OUTPUT_VARIABLE output
                  RESULT_VARIABLE status
                  TIMEOUT 30)
  string(REPLACE "\r\n" "\n" text "${output}")
  # Exactly four lines, each with its line end: nothing may follow the last.
  string(REGEX REPLACE "\n$" "" body "${text}")
  string(REPLACE ";" "<semicolon>" body "${body}")
  string(REPLACE "\n" ";" lines "${body}")
  if(NOT status STREQUAL "0" OR NOT text MATCHES "\n$" OR NOT lines STREQUAL expected)
    string(REPLACE ";" " " shown_args "${args}")
    message(FATAL_ERROR "devip ${shown_args}: status ${status}, output:\n${output}")
  endif()
endforeach()
message(STATUS "help: ok")
