// The application's bundle rule: what counts as running from an application bundle.
#include <gtest/gtest.h>

#include "app/bundle.h"

// Each path is checked against the bundle rule; the cases show the match is case-sensitive, needs
// the .app, Contents and MacOS components in that order, accepts an empty name before .app and
// allows subdirectories below MacOS.
TEST(Bundle, TheExecutableMustSitInAppContentsMacOS) {
  struct Case {
    const char* path;
    bool in;
  } cases[] = {
      {"/opt/Quorvel.app/Contents/MacOS/quorvel", true},
      {"/a/b/Quorvel.app/Contents/MacOS/sub/quorvel", true},
      {"/opt/.app/Contents/MacOS/quorvel", true},
      {"/opt/Quorvel.APP/Contents/MacOS/quorvel", false},
      {"/opt/Quorvel.app/contents/MacOS/quorvel", false},
      {"/opt/Quorvel.app/Contents/Resources/quorvel", false},
      {"/opt/Quorvel.app/MacOS/quorvel", false},
      {"build/quorvel", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::in_app_bundle(c.path), c.in) << c.path;
}
