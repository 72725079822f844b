#pragma once

#include <span>
#include <string_view>

namespace quelvox {

// The built-in bad-words list compiled into the program from data/badwords.txt (made by
// data/assemble_badwords.mjs; the build embeds the text): about three thousand normalised,
// distinct English words and phrases of up to seven words, in file order. The storage is static.
std::span<const std::string_view> BuiltinBadWordEntries();

}  // namespace quelvox
