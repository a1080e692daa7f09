# Script mode (cmake -P), run by the build: pins the firmware the program ships.
#   FIRMWARE_DIR  folder with tova_os.bin, ESPTOOL and known_builds.txt (empty: no firmware)
#   ESPTOOL       esptool's file name (esptool.exe for Windows, esptool for Linux)
#   PINS          the C++ source to write: the two digests and the known-build table
#   RESOURCES     the folder beside the executable that receives the three files
# known_builds.txt holds up to three lines "LENGTH SHA256" (decimal length, 64 hexadecimal
# digits): the other builds of Tova OS accepted as the robot's current firmware. Blank lines
# and lines starting with # are passed over.

function(fail_release text)
  message(FATAL_ERROR "VELMOR_FIRMWARE_DIR: ${text}")
endfunction()

set(image_digest "")
set(esptool_digest "")
set(entries "")
if(FIRMWARE_DIR)
  foreach(f tova_os.bin ${ESPTOOL} known_builds.txt)
    if(NOT EXISTS "${FIRMWARE_DIR}/${f}")
      fail_release("${FIRMWARE_DIR} has no ${f}")
    endif()
  endforeach()
  file(SHA256 "${FIRMWARE_DIR}/tova_os.bin" image_digest)
  file(SHA256 "${FIRMWARE_DIR}/${ESPTOOL}" esptool_digest)
  file(SIZE "${FIRMWARE_DIR}/tova_os.bin" image_size)
  if(image_size LESS 100000 OR NOT image_size LESS 4128768)
    fail_release("tova_os.bin is ${image_size} bytes; the update takes 100000 to 4128767")
  endif()
  string(APPEND entries "    {${image_size}u, \"${image_digest}\"},\n")
  file(STRINGS "${FIRMWARE_DIR}/known_builds.txt" lines)
  set(count 0)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    set(digest_length 0)
    if(line MATCHES "^([0-9]+)[ \t]+([0-9a-fA-F]+)$")
      string(LENGTH "${CMAKE_MATCH_2}" digest_length)
    endif()
    if(NOT digest_length EQUAL 64)
      fail_release("known_builds.txt: \"${line}\" is not \"LENGTH SHA256\"")
    endif()
    set(length ${CMAKE_MATCH_1})
    string(TOLOWER "${CMAKE_MATCH_2}" digest)
    if(length LESS 1 OR length GREATER 4128768)
      fail_release("known_builds.txt: length ${length} does not fit the slot")
    endif()
    math(EXPR count "${count} + 1")
    if(count GREATER 3)
      fail_release("known_builds.txt lists more than three builds")
    endif()
    string(APPEND entries "    {${length}u, \"${digest}\"},\n")
  endforeach()

  file(MAKE_DIRECTORY "${RESOURCES}")
  # file(COPY) keeps the permissions, so esptool stays executable.
  file(COPY "${FIRMWARE_DIR}/tova_os.bin" "${FIRMWARE_DIR}/${ESPTOOL}"
       "${FIRMWARE_DIR}/known_builds.txt" DESTINATION "${RESOURCES}")
endif()

set(text "// Written by the build (cmake/firmware.cmake) from the firmware it ships.
#include \"flash/firmware.h\"

namespace velmor::flash {

const Shipped& shippedFirmware() {
  static const Shipped s{\"${image_digest}\", \"${esptool_digest}\", {
${entries}  }};
  return s;
}

}  // namespace velmor::flash
")
# Rewritten only when it changes, so an unchanged firmware rebuilds nothing.
set(old "")
if(EXISTS "${PINS}")
  file(READ "${PINS}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${PINS}" "${text}")
endif()
