/*
 * Builds the long help texts as raw string literals, which keep line breaks and column layout
 * exactly as typed. The root text gets the backend address through fmt, the clean text gets its
 * input formats by replacing a marker, and the other two are fixed. Each call returns a new string
 * and keeps no state, so the order of calls is free. No literal ends with a newline, so a caller
 * that wants one adds it. Apart from the format list, the wording is not tied to the code it
 * describes: a changed default, flag or exit code has to be edited here by hand.
 */
#include "cli/help_text.h"

#include <fmt/format.h>

#include "words/input_format.h"

namespace quelvox {

// Puts `backend_url` into the QUELVOX_API_BASE_URL row, the one replacement field of the text:
// given "X", the row ends with "(default X)". fmt copies the argument as it is, so braces inside
// it are not read as fields, and an empty one leaves "(default )". The view has to stay valid only
// during the call, because the returned string owns its characters.
std::string RootLongHelp(std::string_view backend_url) {
  // This literal is a fmt format string: a brace meant as text has to be doubled, as in "{{" and
  // "}}", and a single stray one makes the format invalid. The layer list runs from weakest to
  // strongest, while the precedence section of the clean help names the same order from the
  // strongest down, so the two must change together. With a provider set in the environment, in
  // the config file and by a flag, the flag wins in both descriptions. Settings can appear twice
  // here, as a variable and as a snake_case key, so a renamed one may need two edits.
  return fmt::format(
      R"TXT(quelvox transcribes audio files, detects profanity with a blocklist fetched from PocketBase at
run time (with an embedded fallback list), mutes or otherwise replaces the offending segments, and
writes a clean output file. It supports single-file and batch processing with the transcription
providers OpenAI Whisper, AssemblyAI, ElevenLabs and Quelvox, or offline with the local provider
(PocketSphinx, English, no account). Every run ends with a stable exit code and, with --json,
writes machine-readable progress events.

CONFIGURATION LAYERS (later wins)
  1. Built-in defaults
  2. Environment variables
  3. Config file ~/.quelvox/config.yaml
  4. Command-line flags
  Run 'quelvox setup' to create the config file interactively.

ENVIRONMENT VARIABLES
  OPENAI_API_KEY                 API key for the OpenAI Whisper provider
  ASSEMBLY_API_KEY               API key for the AssemblyAI provider
  ELEVENLABS_API_KEY             API key for the ElevenLabs provider
  QUELVOX_API_KEY                API key for the Quelvox backend
  QUELVOX_API_BASE_URL           Quelvox backend base URL (default {0})
  QUELVOX_PROVIDER               openai, assemblyai, elevenlabs, quelvox or local (default elevenlabs)
  QUELVOX_FORMAT                 mp3 or opus (default mp3)
  QUELVOX_EFFECT                 mute, beep, white_noise, scratch, reverse, repeat, lowpass, instrumental
  QUELVOX_PAD_MS                 padding around covered words in ms, BEFORE[,AFTER] (0-2000; default 100, 250 for reverse)
  QUELVOX_LANGUAGE               language code for transcription (default en)
  QUELVOX_LOCAL_ENGINE           whisper or pocketsphinx (default whisper when a model is found)
  QUELVOX_LOCAL_MODEL            ggml whisper model file (default: searched in quelvox/models)
  QUELVOX_LOCAL_THREADS          whisper threads per file (default the cores the batch leaves free)
  QUELVOX_NO_PREPROCESS          1, yes or true to skip FFmpeg preprocessing
  QUELVOX_USE_FLAC               1, yes or true to upload FLAC instead of Opus
  QUELVOX_CONCURRENCY            files processed in parallel (integer, default 1)
  QUELVOX_RATE_LIMIT_RPM         max transcription requests per minute (integer, default 50; -1 for no limit)
  QUELVOX_CONFIDENCE_THRESHOLD   skip matching for words below this confidence (0.0-1.0)
  QUELVOX_FORCE_TRANSCRIBE       1, yes or true to ignore cached transcriptions
  QUELVOX_MAX_SONG_MINUTES       song-length limit in minutes (overrides the backend plan's limit)
  QUELVOX_AI_BASE_URL            chat-completions base URL of the AI review (--ai-review)
  QUELVOX_AI_MODEL               model of the AI review
  QUELVOX_AI_INSTRUCTIONS        extra instructions for the AI review
  QUELVOX_AI_API_KEY             API key of the AI review's server
  FFMPEG_PATH                    path of the ffmpeg program to use
  QUELVOX_WORDS_BASE_URL         host of the public bad-words listing (default the backend's base URL)
  OPENAI_BASE_URL                OpenAI API base URL (default https://api.openai.com/v1)
  ELEVENLABS_BASE_URL            ElevenLabs API base URL (default https://api.elevenlabs.io)
  ASSEMBLYAI_BASE_URL            AssemblyAI API base URL (default https://api.assemblyai.com)

CONFIG FILE
  ~/.quelvox/config.yaml takes the same settings as the variables above, as snake_case keys
  (provider, openai_api_key, assemblyai_api_key, elevenlabs_api_key, quelvox_api_key,
  quelvox_api_base_url, format, effect, language, no_preprocess, use_flac_intermediate,
  concurrency, rate_limit_rpm, confidence_threshold, ...). 'quelvox setup' creates it; it may
  also be edited by hand. It is written with permissions 0600.

EXAMPLES
  quelvox setup
  quelvox clean podcast.mp3                 # writes "podcast (clean).mp3" next to it
  quelvox clean ./album -d ./clean          # clean every audio file in a directory
  quelvox clean song.mp3 --dry-run          # only report what would be muted
  quelvox clean song.mp3 --provider openai  # use another transcription provider
  quelvox clean song.mp3 --provider local   # offline, no account or API key

SEE ALSO
  quelvox clean --help
  quelvox setup --help
  quelvox help exitcodes)TXT",
      backend_url);
}

// Inserts the input formats by plain text replacement instead of fmt, because the text shows a
// word object in literal braces, {word,start,end,action,confidence}, which fmt would try to read
// as a field. The marker {INPUT_FORMATS} has to stand in the literal exactly once. Without it,
// find returns npos and replace throws std::out_of_range; a second one would stay visible to the
// user, since only the first is replaced.
std::string CleanLongHelp() {
  // The TXT delimiter is needed here: the text contains a closing parenthesis directly followed by
  // a quote, as in " (clean)", which would end a literal opened without a delimiter. The two
  // spaces before the marker belong to the literal, so only the first line of the inserted list is
  // indented. The naming rules explain one another: song.mp3 and song.wav in one folder would both
  // become "song (clean).mp3", which is why their source extension is kept in the name.
  std::string text = R"TXT(Clean profanity from audio files. For each input file quelvox:
  1. transcribes the audio with the configured provider,
  2. detects profanity with the blocklist and the optional allowlist,
  3. processes the audio with FFmpeg (mute or another effect on every flagged word),
  4. writes the clean output file.

Transcripts are cached in ~/.quelvox/cached_files/ and reused on the next run unless
--force-transcribe is given or the input file, the profanity list or the allowlist change.

With --words-file, transcription and detection are skipped: the file is a JSON array of
{word,start,end,action,confidence} objects that is rendered as given. It takes a single input
file and cannot be combined with --dry-run.

INPUT FORMATS
  {INPUT_FORMATS}

INPUT TYPES
  A file:           quelvox clean song.mp3
  A glob pattern:   quelvox clean "music/*.mp3"
  A directory:      quelvox clean ./album  (add --recursive to descend into subdirectories)
  Several inputs may be given at once, and --stdin reads more paths from standard input.

OUTPUT PATH RULES
  --output sets the exact output path (single file mode only).
  Otherwise the output is named after the input with " (clean)" and the format's extension
  (.mp3 or .opus), next to the input or in --output-dir. Inputs from different folders that
  would get the same name are prefixed with their folder names (rock_song (clean).mp3).
  Inputs in one folder that share a name but not an extension (song.mp3, song.wav) keep
  their source extension in the name: "song.mp3 (clean).mp3", "song.wav (clean).mp3".
  --output-suffix replaces " (clean)" with a literal text (it may be empty) and never
  overwrites a file that quelvox did not make. A number is prepended on conflicts
  ("2 - song-radio.mp3"); a copy that quelvox made from the same input keeps its name.
  With --output-dir and a folder input, --keep-tree mirrors the folder's subfolders
  (out/Artist/Album/01 - Intro (clean).mp3) instead of prefixing folder names.
  An output that quelvox made from the same input content with the same effect, format,
  padding and covered words is up to date: it is skipped, and nothing is transcribed or
  rendered for it. --overwrite renders it again.
  An output path that would overwrite an input file is refused.

CONFIGURATION PRECEDENCE
  Command-line flags override ~/.quelvox/config.yaml, which overrides environment variables,
  which override the built-in defaults.

EXAMPLES
  quelvox clean song.mp3 -o clean.mp3                  # exact output path
  quelvox clean ./album -d ./clean -r                  # directory, recursive, output folder
  quelvox clean ~/Music -r -d ~/Clean --keep-tree      # a library: same tree, only new songs
  quelvox clean song.mp3 --effect beep                 # beep instead of silence
  quelvox clean song.mp3 --format opus                 # Opus output
  quelvox clean song.mp3 --provider openai             # another provider
  quelvox clean song.mp3 --provider local              # offline: no key, no network
  quelvox clean song.mp3 --dry-run                     # report only
  quelvox clean song.mp3 --allowlist allow.txt         # never mute these words
  quelvox clean song.mp3 --profanity-list extra.json   # add words to the blocklist
  quelvox clean song.mp3 --badwords-file words.txt     # replace the blocklist
  quelvox clean ./album -j 4                           # four files in parallel
  quelvox clean song.mp3 --output-suffix " - radio"    # "song - radio.mp3", never overwriting
  quelvox clean song.mp3 --words-file words.json       # render given timed words
  quelvox clean song.mp3 --transcript transcript.json  # detect on a given transcript
  quelvox clean song.mp3 --json                        # JSON progress events on stdout

EXIT CODES
  See 'quelvox help exitcodes'.)TXT";
  // The input formats come from their table.
  text.replace(text.find("{INPUT_FORMATS}"), std::string_view("{INPUT_FORMATS}").size(),
               AudioExtensionList());
  // The 15 characters of the marker have given way to the list by now, and the text after it has
  // only shifted: a list of 40 characters makes the whole 25 longer. The local string is moved or
  // built in place for the caller, so returning it costs no second copy of the text.
  return text;
}

// A fixed text with nothing to fill in, so the literal converts straight to std::string and braces
// or percent signs in it would need no escaping. Its sample uses the keys provider and
// openai_api_key, which the config file section of the root help lists too; renaming a key means
// changing both texts.
std::string SetupLongHelp() {
  // The sample's two keys share one indentation, which matters beyond looks: YAML reads keys as
  // members of the same mapping only when they line up, so a user who copies the lines with their
  // leading spaces still gets a valid file. Keep them aligned when adding a key.
  return R"TXT(Interactive setup: asks for a transcription provider and its API key and saves them to
~/.quelvox/config.yaml. The local provider (offline, English) needs no key and asks for none.

Setup needs an interactive terminal because the API key is read without echo. Without a
terminal, configure quelvox through environment variables or by writing the file yourself, for
example:

  provider: openai
  openai_api_key: sk-...)TXT";
}

// Describes what scripts around the program rely on: exit codes, event fields and stage names. The
// codes for a stopped run are 128 plus the signal number: SIGHUP 1 gives 129, SIGINT 2 gives 130,
// SIGPIPE 13 gives 141 and SIGTERM 15 gives 143. InterruptGuard::watch uses the same sum when a
// second SIGINT or SIGTERM ends the process. Execute passes on the code of an ExitCode payload
// unchanged, so a new code used there needs its own row here.
std::string ExitCodesLongHelp() {
  // Returned without fmt, so the JSON samples can keep single braces. The TXT delimiter is needed
  // because "(dry-run)" has a parenthesis right before a quote. Keep the samples consistent when
  // editing: the stopped batch adds up as 4 succeeded, 0 failed, 2 cancelled and 14 not started,
  // 20 in total. The dry-run sample has duration_sec 0 because reportDryRun passes 0. The stages
  // rate_limiter, ai_review and detecting are literals given to the reporter by runDryRun and
  // runTranscriptFile, so renaming one there means changing the table below.
  return R"TXT(Exit codes and JSON output schema.

EXIT CODES
  0  Success — all requested files were processed.
     Action: none.
  1  Generic or transcription error.
     Action: re-run the failing file, check the --verbose output, and retry with a lower
     --rate-limit-rpm if you were rate limited.
  2  Authentication error.
     Action: run 'quelvox setup' or export the correct <PROVIDER>_API_KEY variable.
  3  FFmpeg not found: ffmpeg or ffprobe is missing or cannot be started.
     Action: install ffmpeg (macOS: brew install ffmpeg; Linux: sudo apt install ffmpeg;
     Windows: winget install ffmpeg).
  4  Billing, insufficient credits or quota, an input that is not audio quelvox can read, or
     an unreadable or invalid profanity list, allowlist or words file.
     Action: check your account credits or billing, or verify the file path and format.
  5  Batch partial failure: at least one file of a batch failed.
     Action: inspect the per-file error events and re-run the failed files.
  129, 130, 141, 143
     The run was stopped: the terminal hung up (SIGHUP, 129), Ctrl-C (SIGINT, 130), standard
     output or error closed (SIGPIPE, 141), or SIGTERM (143). Every file in flight ends with a
     "cancelled" event, finished outputs are kept, and nothing half-written is left.
     Action: run the same command again; files already done are skipped as up to date.

JSON EVENTS (--json: one object per line on standard output)
  {"event":"meta","version":"v1.0.0","commit":"0123abcd"}
  {"event":"start","file":"/music/song.mp3","index":1,"total":2}
  {"event":"progress","file":"/music/song.mp3","stage":"transcribing","index":1}
  {"current":1,"total":3,"event":"progress","file":"/music/song.mp3","stage":"preparing_instrumental","index":1}
  {"event":"progress","file":"/music/song.mp3","stage":"processing","index":1,"percent":42}
  {"event":"review_page","file":"/music/song.mp3","page":"/music/song.html"}
  {"event":"instrumental_spliced","pieces":[1,2],"file":"/music/song.mp3","index":1}
  {"event":"instrumental_fallback","file":"/music/song.mp3","index":1,"count":2,"reason":"piece_unavailable"}
  {"event":"done","file":"/music/song.mp3","output":"/music/song (clean).mp3","words_muted":3,"flagged_words":[{"word":"damn","start":12.3,"end":12.6,"confidence":0.98,"action":"mute"}],"ai_status":"disabled","duration_sec":215.4,"preprocess_ms":850,"transcribe_ms":5210,"detect_ms":2,"process_ms":3400,"index":1}
  {"event":"done","file":"/music/b.mp3","output":"(dry-run)","words_muted":0,"ai_status":"fallback","ai_error":"AI server returned HTTP 500","duration_sec":0,"index":2}
  {"event":"error","file":"/music/other.mp3","stage":"authentication","error":"invalid API key","code":2,"index":2}
  {"reason":"timeout","event":"error","file":"/music/a.mp3","stage":"preparing_instrumental","error":"Instrumental is still processing. Retry this track to keep waiting.","code":1,"index":1}
  {"event":"error","file":"/music/b.mp3","stage":"billing","error":"daily limit reached","code":4,"backend_error":"limit","backend_code":"DAILY_SONG_LIMIT","index":1}
  {"event":"skipped","file":"/music/old.mp3","reason":"up_to_date","output":"/music/old (clean).mp3","index":1}
  {"event":"cancelled","file":"/music/c.mp3","index":3,"stage":"transcribing"}
  {"event":"batch_complete","total":20,"succeeded":4,"failed":0,"total_words_muted":9,"cancelled":2,"not_started":14}
  {"event":"batch_complete","total":2,"succeeded":1,"failed":1,"total_words_muted":3}
  Keys that are empty are left out. "file", "output" and "page" are absolute paths; the
  output of a --dry-run is "(dry-run)". The "code" of an error event is the exit code its
  file would give alone; a single-file run that fails exits with 1. A file whose output is up
  to date ends with "skipped" instead of "done", and batch_complete then counts them in
  "skipped" (after "failed"). A file stopped by a signal or by a batch that stops ends with
  "cancelled" (never "error"); batch_complete counts them in "cancelled" and the files that
  never started in "not_started".

  Progress stages: cached_transcript, cached, preprocessing, uploading, transcribing,
  detecting, ai_review, preparing_instrumental, refreshing_instrumental_upload, processing.
  "percent" (0-100, rising, about four events a second at most) comes while uploading, while
  the local provider decodes (stage transcribing) and while processing; uploading at 100
  means the service is transcribing.

ERROR STAGES (the "stage" of error events)
  authentication          invalid or missing API key (code 2; stops a batch)
  song_too_long           the song is longer than the plan allows
  billing                 insufficient credits or quota, or daily song limit (code 4)
  transient_error         rate limited or server busy; retry later
  preprocessing           the input is not audio quelvox can read (code 4)
  transcribing            the transcription failed
  processing              audio processing (FFmpeg) failed; code 4 when the input is not audio
                          quelvox can read, code 3 when ffmpeg cannot be started
  preparing_instrumental  the instrumental was not ready in time (reason "timeout")
  rate_limiter            waiting for the request limit was interrupted
  ai_review               the AI review failed
  detecting               profanity detection failed
  unknown                 anything else

  song_too_long carries code 1, not 4, and fails only that file; the batch goes on. It is also
  used when the server could not measure a file's length. The variable
  QUELVOX_MAX_SONG_MINUTES overrides the limit asked from the server.)TXT";
}

}  // namespace quelvox
