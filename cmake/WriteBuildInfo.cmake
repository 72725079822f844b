# Writes OUTPUT with the build-time values; leaves the file untouched when nothing changed, so a
# rebuild does not relink for nothing. The build time only moves when the commit does.
set(version "v0.1.0")
set(commit "00000000")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --abbrev=0 --match "v[0-9]*.[0-9]*.[0-9]*"
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE git_tag RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND git_tag MATCHES "^v[0-9]+\\.[0-9]+\\.[0-9]+$")
    set(version ${git_tag})
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=8 HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE git_commit RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND git_commit MATCHES "^[0-9a-f]+$")
    set(commit ${git_commit})
  endif()
endif()
if(VERSION_OVERRIDE)
  set(version ${VERSION_OVERRIDE})
endif()
if(COMMIT_OVERRIDE)
  set(commit ${COMMIT_OVERRIDE})
endif()

set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
string(REGEX MATCH "kCommit = \"([0-9a-f]+)\"" _ "${old}")
set(old_commit "${CMAKE_MATCH_1}")
string(REGEX MATCH "kBuildTime = \"([^\"]+)\"" _ "${old}")
set(old_time "${CMAKE_MATCH_1}")
if(TIME_OVERRIDE)
  set(build_time ${TIME_OVERRIDE})
elseif(old_commit STREQUAL commit AND old_time)
  set(build_time ${old_time})
else()
  string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()

set(content "// Generated at build time; do not edit.
#include \"base/build_info.h\"

namespace quelvox {
const char* const kVersion = \"${version}\";
const char* const kCommit = \"${commit}\";
const char* const kBuildTime = \"${build_time}\";
}  // namespace quelvox
")
if(NOT content STREQUAL old)
  file(WRITE ${OUTPUT} "${content}")
endif()
