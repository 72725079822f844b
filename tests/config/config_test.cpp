/*
 * Checks how the settings of one run come together: defaults, then environment, then config file,
 * then command-line flags, each laid over the earlier ones by Merge. A field of a later layer
 * counts only when it differs from its zero value, so an empty text, 0 or false lets the earlier
 * value through. The ConfigEnv tests start with the known variables removed and a temporary home,
 * so that only what a test sets can show. LoadEnv, parseBool, Merge and flagConfig are also tested
 * on their own, without the full stack.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

using testing::ScopedEnv;
using testing::TempHome;

// A variable that LoadEnv learns to read has to be added here too, or its value in the outer
// environment could change the results.
const char* const kAllVariables[] = {
    "OPENAI_API_KEY",
    "ASSEMBLY_API_KEY",
    "ELEVENLABS_API_KEY",
    "QUELVOX_API_KEY",
    "QUELVOX_API_BASE_URL",
    "QUELVOX_PROVIDER",
    "QUELVOX_FORMAT",
    "QUELVOX_EFFECT",
    "QUELVOX_NO_PREPROCESS",
    "QUELVOX_LANGUAGE",
    "QUELVOX_CONCURRENCY",
    "QUELVOX_RATE_LIMIT_RPM",
    "QUELVOX_CONFIDENCE_THRESHOLD",
    "QUELVOX_FORCE_TRANSCRIBE",
    "QUELVOX_USE_FLAC",
    "QUELVOX_AI_BASE_URL",
    "QUELVOX_AI_MODEL",
    "QUELVOX_AI_INSTRUCTIONS",
    "QUELVOX_AI_API_KEY",
};

// A temporary HOME and none of the configuration variables of the outer environment.
class ConfigEnv : public ::testing::Test {
 protected:
  ConfigEnv() {
    // The guards stay in cleared_ for the whole test. A variable set in a test's body has a guard
    // of its own, which ends before these do.
    for (const char* name : kAllVariables)
      cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  void WriteConfigFile(const std::string& text) {
    std::filesystem::create_directories(home_.path() / ".quelvox");
    std::ofstream(home_.path() / ".quelvox" / "config.yaml") << text;
  }
  // The four layers as a clean run merges them.
  CLIConfig Layered(const FlagValues& flags = {}) {
    // The innermost call is the weakest layer, so the nesting order is the order of precedence. A
    // missing or unusable config file gives no record, and Merge then returns its base unchanged.
    return Merge(Merge(Merge(DefaultConfig(), LoadEnv()), LoadYAMLDefault()), flagConfig(flags));
  }

  TempHome home_;
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

TEST_F(ConfigEnv, NothingSetGivesTheDefaults) {
  CLIConfig c = Layered();
  EXPECT_EQ(c, DefaultConfig());
  EXPECT_EQ(c.provider, "elevenlabs");
  EXPECT_EQ(c.output_format, "mp3");
  EXPECT_EQ(c.effect, "mute");
  EXPECT_EQ(c.language, "en");
  EXPECT_EQ(c.concurrency, 1);
  EXPECT_EQ(c.rate_limit_rpm, 50);
  EXPECT_EQ(c.output_dir, ".");
  EXPECT_EQ(c.quelvox_api_base_url, kDefaultQuelvoxAPIBaseURL);
  // An absent suffix is not the same as an empty one, hence the check for a value and not for
  // empty text.
  EXPECT_FALSE(c.output_suffix.has_value());
  EXPECT_TRUE(c.instrumental_pieces == nullptr);
}

struct EnvCase {
  const char* variable;
  const char* value;
  // The fields have different types, so each row brings its own check in place of an expected
  // value.
  std::function<bool(const CLIConfig&)> holds;
};

TEST_F(ConfigEnv, EachVariableFillsItsField) {
  // Texts are taken as they are, spaces included, while yes/no values are trimmed and compared
  // without regard to case. A number must fill the whole text: "+3" gives 3, but " 4", "4x" and a
  // value too large for the field give 0, which means not set.
  const EnvCase cases[] = {
      {"OPENAI_API_KEY", "sk-o", [](auto& c) { return c.openai_api_key == "sk-o"; }},
      {"ASSEMBLY_API_KEY", "aa", [](auto& c) { return c.assemblyai_api_key == "aa"; }},
      {"ELEVENLABS_API_KEY", " el ", [](auto& c) { return c.elevenlabs_api_key == " el "; }},
      {"QUELVOX_API_KEY", "qv", [](auto& c) { return c.quelvox_api_key == "qv"; }},
      {"QUELVOX_API_BASE_URL", "http://127.0.0.1:9",
       [](auto& c) { return c.quelvox_api_base_url == "http://127.0.0.1:9"; }},
      {"QUELVOX_PROVIDER", "openai", [](auto& c) { return c.provider == "openai"; }},
      {"QUELVOX_FORMAT", "opus", [](auto& c) { return c.output_format == "opus"; }},
      {"QUELVOX_EFFECT", "beep", [](auto& c) { return c.effect == "beep"; }},
      {"QUELVOX_NO_PREPROCESS", "  Yes\t", [](auto& c) { return c.no_preprocess; }},
      {"QUELVOX_NO_PREPROCESS", "on", [](auto& c) { return !c.no_preprocess; }},
      {"QUELVOX_NO_PREPROCESS", "y", [](auto& c) { return !c.no_preprocess; }},
      {"QUELVOX_LANGUAGE", "de", [](auto& c) { return c.language == "de"; }},
      {"QUELVOX_CONCURRENCY", "4", [](auto& c) { return c.concurrency == 4; }},
      {"QUELVOX_CONCURRENCY", "+3", [](auto& c) { return c.concurrency == 3; }},
      {"QUELVOX_CONCURRENCY", " 4", [](auto& c) { return c.concurrency == 0; }},
      {"QUELVOX_CONCURRENCY", "4x", [](auto& c) { return c.concurrency == 0; }},
      {"QUELVOX_CONCURRENCY", "99999999999", [](auto& c) { return c.concurrency == 0; }},
      {"QUELVOX_RATE_LIMIT_RPM", "-1", [](auto& c) { return c.rate_limit_rpm == -1; }},
      {"QUELVOX_RATE_LIMIT_RPM", "1.5", [](auto& c) { return c.rate_limit_rpm == 0; }},
      {"QUELVOX_CONFIDENCE_THRESHOLD", "0.35", [](auto& c) { return c.confidence_threshold == 0.35; }},
      {"QUELVOX_CONFIDENCE_THRESHOLD", "5e-1", [](auto& c) { return c.confidence_threshold == 0.5; }},
      {"QUELVOX_CONFIDENCE_THRESHOLD", "high", [](auto& c) { return c.confidence_threshold == 0; }},
      {"QUELVOX_FORCE_TRANSCRIBE", "TRUE", [](auto& c) { return c.force_transcribe; }},
      {"QUELVOX_USE_FLAC", "1", [](auto& c) { return c.use_flac_intermediate; }},
      {"QUELVOX_AI_BASE_URL", "http://127.0.0.1:8/v1",
       [](auto& c) { return c.ai_base_url == "http://127.0.0.1:8/v1"; }},
      {"QUELVOX_AI_MODEL", "m", [](auto& c) { return c.ai_model == "m"; }},
      {"QUELVOX_AI_INSTRUCTIONS", "be kind", [](auto& c) { return c.ai_instructions == "be kind"; }},
      {"QUELVOX_AI_API_KEY", "ak", [](auto& c) { return c.ai_api_key == "ak"; }},
  };
  for (const EnvCase& tc : cases) {
    // The guard ends with each pass, so a row sees only its own variable.
    ScopedEnv env(tc.variable, tc.value);
    // LoadEnv is asked directly, without the defaults beneath it, so a rejected number shows as 0
    // and not as the default.
    EXPECT_TRUE(tc.holds(LoadEnv())) << tc.variable << "=" << tc.value;
  }
}

TEST_F(ConfigEnv, EmptyVariablesAndBadNumbersLeaveEarlierLayers) {
  ScopedEnv provider("QUELVOX_PROVIDER", "");
  // A limit of 0 cannot be told from an unset one, so the default of 50 stays. The malformed
  // concurrency below becomes 0 and leaves its default of 1 in the same way.
  ScopedEnv rpm("QUELVOX_RATE_LIMIT_RPM", "0");
  ScopedEnv conc("QUELVOX_CONCURRENCY", "two");
  ScopedEnv lang("QUELVOX_LANGUAGE", "fr");  // a good variable beside bad ones still applies
  CLIConfig c = Layered();
  EXPECT_EQ(c.provider, "elevenlabs");
  EXPECT_EQ(c.rate_limit_rpm, 50);
  EXPECT_EQ(c.concurrency, 1);
  EXPECT_EQ(c.language, "fr");
}

// Case and surrounding white space are ignored, but the word must match as a whole: "Yes\n" is
// true and "yes please" is false.
TEST(ParseBool, AcceptsOnlyOneYesAndTrue) {
  for (const char* yes : {"1", "yes", "true", " TRUE ", "Yes\n"}) EXPECT_TRUE(parseBool(yes)) << yes;
  for (const char* no : {"", "0", "on", "y", "t", "false", "yes please"}) EXPECT_FALSE(parseBool(no)) << no;
}

TEST(Merge, CopiesOnlyValuesThatAreSet) {
  CLIConfig base = DefaultConfig();
  base.bad_words = {"a", "b"};
  base.no_preprocess = true;
  // A suffix that is present but empty, to show that even this is not filled from the other
  // record.
  base.output_suffix = "";
  // The piece type belongs to a higher layer; a distinct non-null handle is all Merge sees.
  auto owner = std::make_shared<int>(0);
  // This constructor shares ownership with owner but stores another address. The cast pointer is
  // only compared and must never be dereferenced.
  std::shared_ptr<const std::vector<InstrumentalPiece>> pieces(
      owner, reinterpret_cast<const std::vector<InstrumentalPiece>*>(owner.get()));
  base.instrumental_pieces = pieces;

  // Fields not set below keep their zero values, and Merge must take those from base.
  CLIConfig over;
  over.effect = "beep";
  over.rate_limit_rpm = -1;
  over.bad_words = {"c"};
  over.output_suffix = "-x";
  over.ai_review_enabled = true;

  CLIConfig m = Merge(base, over);
  EXPECT_EQ(m.effect, "beep");
  EXPECT_EQ(m.provider, "elevenlabs");                    // empty text is not set
  EXPECT_EQ(m.concurrency, 1);                            // 0 is not set
  EXPECT_EQ(m.rate_limit_rpm, -1);                        // negatives are set
  EXPECT_EQ(m.bad_words, std::vector<std::string>{"c"});  // replaced, never joined
  EXPECT_TRUE(m.no_preprocess);                           // false never switches off
  EXPECT_TRUE(m.ai_review_enabled);
  EXPECT_EQ(m.output_suffix, std::optional<std::string>(""));  // never taken from over
  EXPECT_TRUE(m.instrumental_pieces == pieces);

  // An absent layer, such as a config file that does not exist, changes nothing.
  EXPECT_EQ(Merge(base, std::nullopt), base);
}

TEST(FlagConfig, FillsOnlyTheFlagsGiven) {
  // With no flags the result is the empty record and not the defaults, so this layer cannot
  // override the file with values nobody typed.
  EXPECT_EQ(flagConfig({}), CLIConfig{});

  // Keys are the flag names without their dashes in front, and values are still text, converted on
  // the way to the field. Some names differ from the field: format fills output_format, and
  // ai-review fills ai_review_enabled.
  FlagValues f{{"format", "opus"},         {"effect", "reverse"},
               {"provider", "quelvox"},    {"profanity-list", "p.json"},
               {"badwords-file", "b.txt"}, {"allowlist", "a.txt"},
               {"no-preprocess", "true"},  {"language", "es"},
               {"dry-run", "true"},        {"confidence-threshold", "0.25"},
               {"rate-limit-rpm", "10"},   {"output-dir", "out"},
               {"recursive", "true"},      {"concurrency", "3"},
               {"output", "o.mp3"},        {"force-transcribe", "true"},
               {"ai-review", "true"}};
  CLIConfig c = flagConfig(f);
  EXPECT_EQ(c.output_format, "opus");
  EXPECT_EQ(c.effect, "reverse");
  EXPECT_EQ(c.provider, "quelvox");
  EXPECT_EQ(c.profanity_list_path, "p.json");
  EXPECT_EQ(c.bad_words_file, "b.txt");
  EXPECT_EQ(c.allowlist_path, "a.txt");
  EXPECT_TRUE(c.no_preprocess && c.dry_run && c.recursive && c.force_transcribe && c.ai_review_enabled);
  EXPECT_EQ(c.language, "es");
  EXPECT_EQ(c.confidence_threshold, 0.25);
  EXPECT_EQ(c.rate_limit_rpm, 10);
  EXPECT_EQ(c.output_dir, "out");
  EXPECT_EQ(c.concurrency, 3);
  EXPECT_EQ(c.output, "o.mp3");
}

// The value goes from 4 (environment) to 2 (file) to 8 (flag). A flag of 0 counts as not given, so
// the file's 2 returns, not the environment's 4.
TEST_F(ConfigEnv, LaterLayersWinUnlessTheirValueIsZero) {
  ScopedEnv env("QUELVOX_CONCURRENCY", "4");
  EXPECT_EQ(Layered().concurrency, 4);
  WriteConfigFile("concurrency: 2\n");
  EXPECT_EQ(Layered().concurrency, 2);
  FlagValues flags{{"concurrency", "8"}};
  EXPECT_EQ(Layered(flags).concurrency, 8);
  flags["concurrency"] = "0";
  EXPECT_EQ(Layered(flags).concurrency, 2);
}

TEST_F(ConfigEnv, FlagGivenAsFalseCannotSwitchOffTheFile) {
  WriteConfigFile("no_preprocess: true\n");
  FlagValues flags{{"no-preprocess", "false"}};
  // A false flag looks the same as a missing one once it is in the record, so the file's true
  // stays.
  EXPECT_TRUE(Layered(flags).no_preprocess);
}

TEST_F(ConfigEnv, FileOverridesEnvironmentAndKeepsItsBadWords) {
  ScopedEnv provider("QUELVOX_PROVIDER", "assemblyai");
  ScopedEnv key("OPENAI_API_KEY", "from-env");
  WriteConfigFile("provider: openai\nbad_words: [heck, darn]\n");
  CLIConfig c = Layered();
  EXPECT_EQ(c.provider, "openai");
  // Layers are merged field by field: the file wins for the provider but has no key, so the one
  // from the environment remains.
  EXPECT_EQ(c.openai_api_key, "from-env");
  EXPECT_EQ(c.bad_words, (std::vector<std::string>{"heck", "darn"}));
}

TEST_F(ConfigEnv, OneWrongValueDiscardsTheWholeFile) {
  ScopedEnv env("QUELVOX_CONCURRENCY", "4");
  WriteConfigFile("provider: openai\nconcurrency: lots\n");
  CLIConfig c = Layered();
  // The provider line is valid, but the file is taken as a whole or not at all. The provider falls
  // back to the default and the concurrency to the environment's 4.
  EXPECT_EQ(c.provider, "elevenlabs");
  EXPECT_EQ(c.concurrency, 4);
}

}  // namespace
}  // namespace quelvox
