#include "tray/updater/semver.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace cinevo::updater {
namespace {

TEST(SemverParse, AcceptsValidVersionsAndKeepsTheirText) {
  for (const char* text : {"0.0.0", "2.0.6", "1.2.3-alpha", "1.2.3-alpha.1", "1.2.3-0.3.7",
                           "1.2.3-x.7.z.92", "1.2.3-x-y-z.--", "1.0.0+20130313144700",
                           "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3----117B344092BD",
                           "1.0.0+001", "18446744073709551615.0.0", "1.0.0-0a"}) {
    SCOPED_TRACE(text);
    auto v = parse_version(text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->text(), text);
  }
}

TEST(SemverParse, RejectsInvalidVersions) {
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", "V1.2.3", " 1.2.3",
        "1.2.3 ", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b",
        "1.2.3+ä", "-1.2.3", "1.-2.3", "18446744073709551616.0.0", "1.2.3-+b", "a.b.c",
        "1.2.3-alpha+", "1..3"}) {
    SCOPED_TRACE(text);
    auto v = parse_version(text);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().find("invalid semantic version"), std::string::npos) << v.error();
  }
}

// Each list is in strictly increasing order.
TEST(SemverOrder, FollowsPrecedenceThenBuildMetadata) {
  const std::vector<std::vector<const char*>> chains = {
      {"1.0.0", "2.0.0", "2.1.0", "2.1.1", "10.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"2.1.0-beta.1", "2.1.0"},
      {"1.0.0-2", "1.0.0-10", "1.0.0-a", "1.0.0-a.0"},
      // Build metadata breaks ties only: none first, numeric before text, by value.
      {"2.0.6", "2.0.6+1", "2.0.6+01", "2.0.6+2", "2.0.6+10", "2.0.6+a", "2.0.6+a.1", "2.0.6+b",
       "2.0.7-rc.1"},
      {"1.0.0-beta+zzz", "1.0.0-rc.1+aaa"},
  };
  for (const auto& chain : chains) {
    std::vector<Version> versions;
    for (const char* text : chain) versions.push_back(*parse_version(text));
    for (std::size_t i = 0; i < versions.size(); ++i) {
      for (std::size_t j = 0; j < versions.size(); ++j) {
        SCOPED_TRACE(std::string(chain[i]) + " vs " + chain[j]);
        EXPECT_EQ(compare(versions[i], versions[j]), i <=> j);
      }
    }
  }
}

TEST(SemverOrder, EqualOnlyForTheSameText) {
  const auto a = *parse_version("1.2.3-rc.1+build.7");
  const auto b = *parse_version("1.2.3-rc.1+build.7");
  EXPECT_EQ(compare(a, b), std::strong_ordering::equal);
  EXPECT_NE(compare(*parse_version("1.0.0+1"), *parse_version("1.0.0+01")),
            std::strong_ordering::equal);
}

}  // namespace
}  // namespace cinevo::updater
