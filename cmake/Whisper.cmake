# The whisper.cpp engine of the local provider, linked into qv_transcribe when one is found:
# the system's libwhisper (pkg-config "whisper") first, else the prebuilt library and headers that
# scripts/install-deps unpacks into QUELVOX_WHISPER_DIR. Without either the build has no whisper
# engine and the local provider runs PocketSphinx.
set(QUELVOX_WHISPER_DIR ${CMAKE_SOURCE_DIR}/build/deps/whisper CACHE PATH
    "Folder with include/whisper.h and lib/index.node (written by scripts/install-deps)")
# Where cmake --install and the Debian package put the tiny model, if scripts/install-deps fetched it.
set(QUELVOX_WHISPER_MODEL ${QUELVOX_WHISPER_DIR}/model/ggml-tiny-q8_0.bin CACHE FILEPATH
    "The whisper model installed with quelvox")

pkg_check_modules(WHISPER QUIET whisper)
if(WHISPER_FOUND)
  message(STATUS "whisper engine: the system's libwhisper ${WHISPER_VERSION}")
  target_include_directories(qv_transcribe SYSTEM PRIVATE ${WHISPER_INCLUDE_DIRS})
  target_link_directories(qv_transcribe PUBLIC ${WHISPER_LIBRARY_DIRS})
  target_link_libraries(qv_transcribe PUBLIC ${WHISPER_LIBRARIES})
  target_compile_definitions(qv_transcribe PRIVATE QUELVOX_HAVE_WHISPER)
elseif(EXISTS ${QUELVOX_WHISPER_DIR}/lib/index.node AND EXISTS ${QUELVOX_WHISPER_DIR}/include/whisper.h)
  message(STATUS "whisper engine: ${QUELVOX_WHISPER_DIR}/lib/index.node")
  add_library(quelvox_whisper SHARED IMPORTED)
  set_target_properties(quelvox_whisper PROPERTIES IMPORTED_LOCATION ${QUELVOX_WHISPER_DIR}/lib/index.node
                                                   IMPORTED_SONAME index.node)
  target_include_directories(qv_transcribe SYSTEM PRIVATE ${QUELVOX_WHISPER_DIR}/include)
  target_link_libraries(qv_transcribe PUBLIC quelvox_whisper)
  # The library is a Node.js addon that also exports the whole whisper C API; its N-API symbols
  # are resolved by node and never called here.
  target_link_options(qv_transcribe PUBLIC -Wl,--allow-shlib-undefined)
  target_compile_definitions(qv_transcribe PRIVATE QUELVOX_HAVE_WHISPER)
  set(QUELVOX_WHISPER_PRIVATE_LIB ${QUELVOX_WHISPER_DIR}/lib/index.node)
else()
  message(STATUS "whisper engine: none (run scripts/install-deps); the local provider uses PocketSphinx")
endif()

# Installs the private library beside the program and the model where FindWhisperModel looks.
function(quelvox_install_whisper target)
  if(QUELVOX_WHISPER_PRIVATE_LIB)
    install(FILES ${QUELVOX_WHISPER_PRIVATE_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR}/quelvox)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/quelvox")
  endif()
  if(EXISTS ${QUELVOX_WHISPER_MODEL})
    # install-deps links the model from the data folder: the file itself is installed.
    file(REAL_PATH ${QUELVOX_WHISPER_MODEL} model_file)
    get_filename_component(model_name ${QUELVOX_WHISPER_MODEL} NAME)
    install(FILES ${model_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/quelvox/models RENAME ${model_name})
  endif()
endfunction()
