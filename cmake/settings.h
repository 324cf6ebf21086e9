// Fixed settings of the build. Their values live in one translation unit
// (cmake/settings.cpp.in, filled in by CMake), so a second program with other
// values (the demo) is only a second link of the same objects.
#pragma once

namespace orvane::settings {
// The provider's API origin (scheme and host, no trailing slash).
extern const char* const kUpstreamBase;
// The platform's base URL used when none is saved.
extern const char* const kDefaultServer;
// A saved server containing this text is replaced by kDefaultServer at start-up.
extern const char* const kLegacyServerDomain;
// The provider's web console domain shown to the user.
extern const char* const kProviderConsole;
extern const char* const kAgentVersion;
// The notice posted when the window is first closed: its subtitle and body
// name the ways back that this desktop offers.
extern const char* const kHideNoticeSubtitle;
extern const char* const kHideNoticeBody;
}  // namespace orvane::settings
