# Version, short commit and UTC build time, taken from git at build time with fallbacks for a
# tarball build. QUELVOX_VERSION, QUELVOX_COMMIT and QUELVOX_BUILD_TIME override them.
set(buildinfo_cpp ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(qv_buildinfo_gen
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${buildinfo_cpp}
          -DVERSION_OVERRIDE=${QUELVOX_VERSION} -DCOMMIT_OVERRIDE=${QUELVOX_COMMIT}
          -DTIME_OVERRIDE=${QUELVOX_BUILD_TIME}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildInfo.cmake
  BYPRODUCTS ${buildinfo_cpp}
  COMMENT "Stamping build info")
add_library(qv_buildinfo STATIC ${buildinfo_cpp})
add_dependencies(qv_buildinfo qv_buildinfo_gen)
target_include_directories(qv_buildinfo PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qv_buildinfo PRIVATE standard_settings)
