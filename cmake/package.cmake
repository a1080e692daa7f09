# What a person downloads, made by `cpack` in a release build tree:
#   Windows: a zip with velmor.exe, README.md, docs/installing.md and docs/receipts.md, the
#            licence and, when the build ships the firmware, resources/ (tova_os.bin,
#            esptool.exe, known_builds.txt) beside the program, where the firmware update looks
#            for it;
#   Linux:   a .tar.gz (bin/velmor, share/doc/velmor/) and a .deb that installs /usr/bin/velmor.
# The program is one file on both systems: install copies it into the user's own folder, so
# nothing may live beside it but the firmware resources.
#
# Beside the Windows zip, cpack in the Windows release tree makes the test kit
# velmor-<version>-windows-tests.zip (cmake/test-kit.cmake, cmake/test-kit-pack.cmake): the test
# build tree named by VELMOR_WINDOWS_TESTS (the windows-release preset names build/windows), once
# built, with the release velmor.exe from the zip just made.

set(VELMOR_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE" CACHE FILEPATH "The licence text the packages carry")

if(WIN32)
  set(velmor_bin .)
  set(velmor_doc .)
else()
  include(GNUInstallDirs)
  set(velmor_bin ${CMAKE_INSTALL_BINDIR})
  set(velmor_doc ${CMAKE_INSTALL_DOCDIR})
endif()

install(TARGETS velmor RUNTIME DESTINATION ${velmor_bin})
# The documents keep the places they have in the source tree, so the README's links to docs/
# lead to the files beside it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${velmor_doc})
install(FILES ${PROJECT_SOURCE_DIR}/docs/installing.md ${PROJECT_SOURCE_DIR}/docs/receipts.md
        DESTINATION ${velmor_doc}/docs)
if(EXISTS "${VELMOR_LICENSE}")
  install(FILES "${VELMOR_LICENSE}" DESTINATION ${velmor_doc})
endif()
# The firmware the build ships for the update (VELMOR_FIRMWARE_DIR, docs/release.md): the same
# three files whose digests the program was built with, in resources/ beside velmor.exe.
if(WIN32 AND VELMOR_FIRMWARE_DIR)
  install(FILES "${VELMOR_FIRMWARE_DIR}/tova_os.bin" "${VELMOR_FIRMWARE_DIR}/esptool.exe"
                "${VELMOR_FIRMWARE_DIR}/known_builds.txt"
          DESTINATION resources)
endif()

if(WIN32 AND VELMOR_TESTING)
  include(${CMAKE_CURRENT_LIST_DIR}/test-kit.cmake)  # what the kit holds, from this test tree
elseif(WIN32)
  set(VELMOR_WINDOWS_TESTS "" CACHE PATH
      "Windows test build tree (the windows preset) whose test kit cpack packs beside the release zip")
  set(CPACK_VELMOR_WINDOWS_TESTS "${VELMOR_WINDOWS_TESTS}")
  set(CPACK_VELMOR_CMAKE "${CMAKE_COMMAND}")
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/test-kit-pack.cmake)
endif()

set(CPACK_PACKAGE_NAME velmor)
set(CPACK_PACKAGE_VENDOR "Velmor")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Touch-approved file and app access for AI assistants through a USB robot")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_SYSTEM_NAME linux-x86_64)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velmor maintainers")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The dependencies are what the linked program needs (the C library when fully static).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Opened at run time by phone mode only (src/platform/http_posix.cpp), so not found by shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4 | libcurl3-gnutls")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package-generator.cmake)
endif()
include(CPack)
