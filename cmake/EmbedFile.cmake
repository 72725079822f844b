# Script mode: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P EmbedFile.cmake
# Writes a C++ source that defines quelvox::embedded::<SYMBOL> (the file's bytes) and
# <SYMBOL>Size (their number), so that data files in the repository become part of the program
# without a generated source in version control.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Twenty bytes a line keeps the generated file readable in a debugger.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){20})" "\\1\n  " bytes "${bytes}")
file(RELATIVE_PATH source "${CMAKE_SOURCE_DIR}" "${INPUT}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${source} at build time; do not edit.
#include <cstddef>

namespace quelvox::embedded {

extern const unsigned char ${SYMBOL}[] = {
  ${bytes}0x00};
extern const std::size_t ${SYMBOL}Size = ${size};

}  // namespace quelvox::embedded
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
