#pragma once

// Service answers that several tests play from their fakes.

namespace quelvox::testing {

// A Whisper answer with "damn" from 1.0 to 1.5 s between two clean words.
inline constexpr char kWhisperAnswer[] =
    R"({"text":"well damn fine","words":[{"word":"well","start":0.2,"end":0.6},)"
    R"({"word":"damn","start":1.0,"end":1.5},{"word":"fine","start":2.0,"end":2.4}]})";

}  // namespace quelvox::testing
