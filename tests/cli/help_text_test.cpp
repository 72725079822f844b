#include "cli/help_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "base/json.h"
#include "progress/reporter.h"

namespace quelvox {
namespace {

// Every key of every event in `lines` (one JSON object a line; other lines are skipped), by event.
std::map<std::string, std::set<std::string>> KeysByEvent(const std::string& lines) {
  std::map<std::string, std::set<std::string>> keys;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    size_t brace = line.find('{');
    if (brace == std::string::npos) continue;
    auto j = nlohmann::json::parse(line.substr(brace), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("event")) continue;
    for (const auto& [key, value] : j.items()) keys[j["event"]].insert(key);
  }
  return keys;
}

// The help shows an example line of every event the reporter writes, with every key it can
// carry, so that a front end learns the whole stream from it.
TEST(ExitCodesHelp, ShowsEveryEventAndKeyTheReporterWrites) {
  std::ostringstream out, warn;
  {
    Reporter r(true, 2, "v1", "c", out, warn);
    r.Start("/m/a.mp3", 1);
    r.Progress("/m/a.mp3", "preparing_instrumental", 1, {1, 3});
    r.Percent("/m/a.mp3", "processing", 1, 0.5);
    r.ReviewPage("/m/a.mp3", "/m/a.html");
    r.InstrumentalSpliced("/m/a.mp3", 1, {1});
    r.InstrumentalFallback("/m/a.mp3", 1, 1, "render_failed");
    r.DoneWithAI("/m/a.mp3", "/m/a (clean).mp3", 1, 1, "fallback", 2, {{.word = "damn"}}, "gone",
                 StageTimings{std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1),
                              std::chrono::seconds(1)});
    r.reportError("", {.reason = "timeout",
                       .file = "/m/b.mp3",
                       .stage = "billing",
                       .error = "e",
                       .code = 4,
                       .backend_error = "x",
                       .backend_code = "Y",
                       .index = 2});
    r.BatchComplete(2, 1, 1, 1);
  }
  auto written = KeysByEvent(out.str());
  auto documented = KeysByEvent(ExitCodesLongHelp());
  ASSERT_EQ(written.size(), 9u);
  for (const auto& [event, keys] : written) {
    SCOPED_TRACE(event);
    ASSERT_TRUE(documented.count(event));
    EXPECT_THAT(documented[event], ::testing::IsSupersetOf(keys));
  }
}

}  // namespace
}  // namespace quelvox
