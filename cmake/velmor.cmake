# Shared build rules: warnings, sanitizers and the module helper.

add_library(velmor_options INTERFACE)
target_compile_features(velmor_options INTERFACE cxx_std_20)
target_include_directories(velmor_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(velmor_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wnull-dereference
    # Every switch over an enum names each value, with or without a default: adding a tool
    # operation or an error kind then stops the build at each place that must handle it, in
    # every tree (a switch with no default is reported as -Wswitch).
    -Werror=switch -Werror=switch-enum)
  if(VELMOR_WERROR)
    target_compile_options(velmor_options INTERFACE -Werror)
  endif()
endif()
if(VELMOR_TESTING)
  target_compile_definitions(velmor_options INTERFACE VELMOR_TESTING=1)
  if(WIN32)
    # The Windows test programs travel in the test kit: their messages name source files as the
    # repository does, not as this machine's folders.
    # Through ccache the compiler is given the sources' paths relative to the build folder.
    file(RELATIVE_PATH velmor_up ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
    target_compile_options(velmor_options INTERFACE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/="
      "-fmacro-prefix-map=${velmor_up}/=")
  endif()
endif()
if(WIN32)
  target_compile_definitions(velmor_options INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  # One self-contained executable: no libstdc++/libgcc/winpthread DLL beside it.
  target_link_options(velmor_options INTERFACE -static -static-libgcc -static-libstdc++)
endif()
if(VELMOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELMOR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VELMOR_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# velmor_module(<name> [DEPS <targets>...] [LIBS <libs>...] [TEST_LIBS <libs>...]
#               [TEST_LAUNCHER <command>...])
# Builds the library velmor_<name> from the folder's *.cpp files: shared sources, plus the
# *_posix.cpp or *_windows.cpp backend of the platform at hand. *_test.cpp files go into the
# test executable velmor_<name>_test when tests are on. TEST_LAUNCHER runs the test executable
# through a command (which is then also in charge of running a Windows test under Wine).
function(velmor_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;TEST_LIBS;TEST_LAUNCHER" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs "")
  set(tests "")
  foreach(f IN LISTS all)
    get_filename_component(base ${f} NAME_WE)
    if(base STREQUAL "entry")  # the executable's own main()
      continue()
    endif()
    if(base MATCHES "_windows$" AND NOT VELMOR_OS STREQUAL "windows")
      continue()
    endif()
    if(base MATCHES "_posix$" AND NOT VELMOR_OS STREQUAL "posix")
      continue()
    endif()
    if(base MATCHES "_windows_test$" AND NOT VELMOR_OS STREQUAL "windows")
      continue()
    endif()
    if(base MATCHES "_posix_test$" AND NOT VELMOR_OS STREQUAL "posix")
      continue()
    endif()
    if(base MATCHES "_test$")
      list(APPEND tests ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  add_library(velmor_${name} STATIC ${srcs})
  target_link_libraries(velmor_${name} PUBLIC velmor_options ${M_DEPS} ${M_LIBS})
  if(VELMOR_TESTING AND tests)
    add_executable(velmor_${name}_test ${tests})
    target_link_libraries(velmor_${name}_test PRIVATE velmor_${name} velmor_testsupport ${M_TEST_LIBS} GTest::gtest_main)
    if(M_TEST_LAUNCHER)
      add_test(NAME ${name} COMMAND ${M_TEST_LAUNCHER} $<TARGET_FILE:velmor_${name}_test>)
    else()
      add_test(NAME ${name} COMMAND velmor_${name}_test)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)
    if(WIN32)
      velmor_under_wine(${name})
    endif()
  endif()
endfunction()

# velmor_under_wine(<test>...): the tests run Windows programs, in the one Wine session the
# fixture "wine" (tests/CMakeLists.txt) boots before them and ends after them.
function(velmor_under_wine)
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine)
  # The launcher that hands a test's folders to a Windows program (cmake/wine-run.sh).
  if(VELMOR_WINDOWS_BUILD)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT
      "VELMOR_WINE_ENV=${VELMOR_WINDOWS_BUILD}/tests/velmor-wine-env.exe")
  endif()
endfunction()

# Linux: the program starts once per assistant session and per tool-using client, so it links
# libcrypto and the C++ runtime statically: nothing to relocate at start but the C library.
if(NOT WIN32)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
