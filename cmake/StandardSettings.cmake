# Settings and warnings that every target links.
add_library(standard_settings INTERFACE)
add_library(standard_warnings INTERFACE)
target_compile_features(standard_settings INTERFACE cxx_std_20)
target_compile_options(standard_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
  -Wno-missing-field-initializers
  # g++ 12 reports false -Wrestrict positives inside std::string at -O2.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
if(QUELVOX_WERROR)
  target_compile_options(standard_warnings INTERFACE -Werror)
endif()
if(QUELVOX_SANITIZE)
  target_compile_options(standard_settings INTERFACE -fsanitize=${QUELVOX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(standard_settings INTERFACE -fsanitize=${QUELVOX_SANITIZE})
endif()
