#pragma once

#include <string>
#include <string_view>

namespace quelvox {

// Base URLs of the outside services, each a setting read from the environment so that tests
// (and self-hosted gateways) can point elsewhere. An unset or empty variable gives the public
// address. Trailing "/" are removed, so callers append paths that begin with "/".

// OPENAI_BASE_URL, default "https://api.openai.com/v1".
std::string OpenAIBaseURL();
// ELEVENLABS_BASE_URL, default "https://api.elevenlabs.io".
std::string ElevenLabsBaseURL();
// ASSEMBLYAI_BASE_URL, default "https://api.assemblyai.com".
std::string AssemblyAIBaseURL();

// `url` without its trailing "/" characters.
std::string TrimTrailingSlashes(std::string_view url);

}  // namespace quelvox
