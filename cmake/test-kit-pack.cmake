# Run by cpack in the Windows release tree once the release zip is made (CPACK_POST_BUILD_SCRIPTS):
# makes velmor-<version>-windows-tests.zip beside it, with a .sha256 file as cpack writes one.
# The kit is what the Windows test tree named by CPACK_VELMOR_WINDOWS_TESTS installs as its
# component "kit" (cmake/test-kit.cmake), stripped, plus the release velmor.exe (and its
# resources/, if any) taken from the zip just made, so the kit's program is the one a person
# downloads. A test tree not yet built stops cpack with a sentence that says so, rather than
# leave the kit out unnoticed; a tree configured with VELMOR_WINDOWS_TESTS empty makes the zip
# alone.

set(tree "${CPACK_VELMOR_WINDOWS_TESTS}")
if(NOT tree)
  return()
endif()
if(NOT EXISTS "${tree}/cmake_install.cmake" OR NOT EXISTS "${tree}/tests/velmor-test-kit.exe")
  message(FATAL_ERROR "No test kit: ${tree} is not a built Windows test tree. Build it first "
                      "(cmake --preset windows && cmake --build --preset windows) and run cpack "
                      "again, or configure this tree with -DVELMOR_WINDOWS_TESTS= to make the "
                      "zip alone.")
endif()

set(release "")
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "-windows-x64\\.zip$")
    set(release "${file}")
  endif()
endforeach()
if(NOT release)
  message(FATAL_ERROR "test kit: cpack made no Windows zip (${CPACK_PACKAGE_FILES})")
endif()
# cpack moves its packages to CPACK_PACKAGE_DIRECTORY after this script: the kit goes there.
set(out "${CPACK_PACKAGE_DIRECTORY}")
get_filename_component(program "${release}" NAME_WE)  # velmor-<version>-windows-x64
set(name "velmor-${CPACK_PACKAGE_VERSION}-windows-tests")
set(stage "${CPACK_TOPLEVEL_DIRECTORY}/test-kit")

file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/${name}" "${stage}/release")
execute_process(
  COMMAND "${CPACK_VELMOR_CMAKE}" --install "${tree}" --component kit --strip --prefix "${stage}/${name}"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CPACK_VELMOR_CMAKE}" -E tar xf "${release}"
                WORKING_DIRECTORY "${stage}/release" COMMAND_ERROR_IS_FATAL ANY)
# The program with what ships beside it for the firmware update (resources/, when the release
# has firmware), so the kit's velmor.exe behaves as the downloaded one.
file(GLOB shipped LIST_DIRECTORIES true "${stage}/release/*/velmor.exe" "${stage}/release/*/LICENSE"
     "${stage}/release/*/resources")
file(COPY ${shipped} DESTINATION "${stage}/${name}")
execute_process(COMMAND "${CPACK_VELMOR_CMAKE}" -E tar cf "${out}/${name}.zip" --format=zip "${name}"
                WORKING_DIRECTORY "${stage}" COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 "${out}/${name}.zip" digest)
file(WRITE "${out}/${name}.zip.sha256" "${digest}  ${name}.zip")
file(REMOVE_RECURSE "${stage}")
message(STATUS "- package: ${out}/${name}.zip generated (the test kit).")
