# quelvox_subsystem(<name> DEPENDS <targets...>)
# Builds src/<name>/*.cpp into the static library qv_<name>. Headers are included as "<name>/file.h".
function(quelvox_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(qv_${name} STATIC ${sources})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qv_${name} PUBLIC standard_settings ${ARG_DEPENDS} PRIVATE standard_warnings)
endfunction()

# quelvox_embed(<subsystem> <symbol> <file>)
# Compiles the bytes of <file> (relative to the source tree) into qv_<subsystem> as
# quelvox::embedded::<symbol> (followed by a zero byte) and <symbol>Size. The C++ source is
# generated in the build tree whenever the file changes.
function(quelvox_embed name symbol file)
  set(input ${CMAKE_SOURCE_DIR}/${file})
  set(output ${CMAKE_BINARY_DIR}/generated/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol} -DCMAKE_SOURCE_DIR=${CMAKE_SOURCE_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(qv_${name} PRIVATE ${output})
endfunction()
