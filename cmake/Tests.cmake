find_package(GTest REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
include(GoogleTest)

# Shared fakes and fixtures of the tests.
file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
if(NOT support_sources)
  set(support_sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
endif()
add_library(qv_testsupport STATIC ${support_sources})
target_include_directories(qv_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qv_testsupport PUBLIC qv_base GTest::gtest GTest::gmock PkgConfig::HTTPLIB standard_settings
  PRIVATE standard_warnings)
target_compile_definitions(qv_testsupport PUBLIC
  QUELVOX_BINARY="$<TARGET_FILE:quelvox>"
  QUELVOX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# One test program per folder of tests/, linking the subsystem of the same name.
set(test_dirs base words net media config progress transcribe detect cache ai effects instrumental render review run cli e2e)
foreach(name ${test_dirs})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*_test.cpp)
  if(NOT test_sources)
    continue()
  endif()
  add_executable(${name}_tests ${test_sources})
  set(lib qv_${name})
  if(name STREQUAL "e2e")
    set(lib qv_cli)
    add_dependencies(e2e_tests quelvox)
  endif()
  target_link_libraries(${name}_tests PRIVATE ${lib} qv_testsupport GTest::gtest_main standard_warnings)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endforeach()

# The install layout: program, man page and completions, from a real `cmake --install`.
add_test(NAME InstallLayout
         COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DPREFIX=${CMAKE_BINARY_DIR}/install-test
                 -P ${CMAKE_SOURCE_DIR}/cmake/CheckInstall.cmake)
