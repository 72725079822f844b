# Script mode: cmake -DQUELVOX=<binary> -DOUT_DIR=<dir> -P UserDocs.cmake
# Writes the man page quelvox.1 and the shell completions from what the built program itself
# prints (its help screens and `quelvox completion <shell>`), so the installed texts never drift
# from the program's.

function(run_quelvox out)
  execute_process(COMMAND ${QUELVOX} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "quelvox ${ARGN} failed (${rc})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The text as roff that is printed as is: backslashes doubled, no line read as a request.
function(roff_verbatim out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

run_quelvox(version version)
string(STRIP "${version}" version)
string(REGEX MATCH "^[^ ]+" version_tag "${version}")
run_quelvox(root --help)
run_quelvox(clean clean --help)
run_quelvox(setup setup --help)
run_quelvox(exitcodes help exitcodes)
roff_verbatim(root "${root}")
roff_verbatim(clean "${clean}")
roff_verbatim(setup "${setup}")
roff_verbatim(exitcodes "${exitcodes}")

file(WRITE ${OUT_DIR}/quelvox.1.tmp ".TH QUELVOX 1 \"\" \"quelvox ${version_tag}\" \"User Commands\"
.SH NAME
quelvox \\- make clean copies of songs and podcasts
.SH SYNOPSIS
.B quelvox clean
\\fIinput\\fR... [\\fIflags\\fR]
.br
.B quelvox setup
.br
.B quelvox help exitcodes
.br
.B quelvox version
.SH DESCRIPTION
${root}.SH CLEAN
${clean}.SH SETUP
${setup}.SH EXIT CODES AND JSON EVENTS
${exitcodes}.SH VERSION
${version}
")
file(RENAME ${OUT_DIR}/quelvox.1.tmp ${OUT_DIR}/quelvox.1)

foreach(shell bash zsh fish)
  run_quelvox(script completion ${shell})
  file(WRITE ${OUT_DIR}/completion.${shell} "${script}")
endforeach()
