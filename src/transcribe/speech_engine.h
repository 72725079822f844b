#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "words/word.h"

namespace quelvox {

// An offline speech recogniser behind a small interface, so that the local provider can run
// another engine than PocketSphinx.

// The stream every decoder takes: 16 kHz mono signed 16-bit samples.
inline constexpr int kSpeechSampleRate = 16000;

// Recognises the words of one stream of samples. A decoder keeps the state of its stream and is
// not thread-safe: each worker makes its own.
class SpeechDecoder {
 public:
  virtual ~SpeechDecoder() = default;

  // Lets a long Feed or Finish return early, failing, once `ctx` is done. `ctx` outlives the
  // decoder's use. Engines that decode in short steps may ignore it.
  virtual void WatchCancel(const Context& ctx) { (void)ctx; }

  // Decodes the next samples of the stream (any number, also none). Fails when the engine
  // refuses them; the decoder is then unusable.
  virtual Status Feed(std::span<const int16_t> samples) = 0;

  // Ends the stream and returns its words in spoken order: text as recognised (no fillers or
  // silence markers), start and end in seconds from the start of the stream, confidence in 0..1.
  // An empty list for a stream without speech. Called once.
  virtual Result<std::vector<Word>> Finish() = 0;
};

// Makes a fresh decoder for `language` ("" means "en"); fails when the engine has no model for
// it or cannot load its model.
using SpeechEngine = std::function<Result<std::unique_ptr<SpeechDecoder>>(std::string_view language)>;

}  // namespace quelvox
