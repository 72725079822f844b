#pragma once

namespace quelvox {

// Values stamped by the build: the release tag ("v1.2.3"), the eight-hex short commit and the
// UTC build time in RFC 3339 form ("2026-12-15T09:00:00Z"). Defined in the generated
// build_info.cpp, which only the command layer links.
extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kBuildTime;

}  // namespace quelvox
