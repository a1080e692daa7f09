# The Windows test kit's contents, as install rules of the component "kit" in a Windows test build
# tree (the windows preset). They are left out of a plain install; the release tree's cpack
# installs them with `cmake --install <this tree> --component kit --strip` (cmake/package.cmake)
# and packs them with the release velmor.exe as velmor-<version>-windows-tests.zip:
#
#   run-tests.cmd             runs everything (tests/kit/run-tests.cmd)
#   velmor.exe                the release program (from the release tree)
#   windows-acceptance.md     the checks that need a person
#   bin/                      every executable this build makes: each velmor_<module>_test.exe,
#                             the helpers they start, the kit's runner, the test build's velmor.exe
#                             with its resources/ (the test firmware)
#   src/<module>/testdata/    every module's test data, where the tests find it under the kit
#   tests/service/            the HTTPS test service, started where Node.js is found
#
# Nothing here names a test: a new module's test program, a new helper program and a new
# testdata/ folder join the kit as they are. The tests reach the kit's folder through
# VELMOR_TEST_ROOT (tests/support: test::sourceFile, test::builtProgram), so no path of this
# build tree is needed where the kit runs.

# Every executable target defined in `dir` and below, from this project's own sources.
function(velmor_kit_executables dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(source ${t} SOURCE_DIR)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source}" ours)
    if(type STREQUAL "EXECUTABLE" AND ours)
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    velmor_kit_executables(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

velmor_kit_executables(${PROJECT_SOURCE_DIR} velmor_kit_programs)
install(TARGETS ${velmor_kit_programs} RUNTIME DESTINATION bin COMPONENT kit EXCLUDE_FROM_ALL)
# The test build's firmware (the test image and esptool's stand-in) beside its velmor.exe, where
# menu item 2 looks for it, as the build leaves it.
install(DIRECTORY ${PROJECT_BINARY_DIR}/resources DESTINATION bin OPTIONAL
        COMPONENT kit EXCLUDE_FROM_ALL)

file(GLOB velmor_kit_data LIST_DIRECTORIES true CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/src/*/testdata ${PROJECT_SOURCE_DIR}/tests/*/testdata)
foreach(dir IN LISTS velmor_kit_data)
  if(IS_DIRECTORY ${dir})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    get_filename_component(parent ${rel} DIRECTORY)
    install(DIRECTORY ${dir} DESTINATION ${parent} COMPONENT kit EXCLUDE_FROM_ALL)
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/tests/service/service.mjs DESTINATION tests/service
        COMPONENT kit EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/tests/kit/run-tests.cmd
              ${PROJECT_SOURCE_DIR}/docs/windows-acceptance.md
        DESTINATION . COMPONENT kit EXCLUDE_FROM_ALL)
