#include "base/url.h"

#include <gtest/gtest.h>

namespace cinevo::base {
namespace {

TEST(Url, ParsesTheFormsTheEngineHandsUs) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: none
    const char* path;
  };
  const Case cases[] = {
      {"https://WWW.Example.COM", "www.example.com", "/"},
      {"https://example.com/a|b^c{d}?q=1#f", "example.com", "/a|b^c{d}"},
      {"http://example.com/a%20b", "example.com", "/a%20b"},
      {"https://example.com/a b", "example.com", "/a%20b"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error();
    ASSERT_EQ(u->host().has_value(), c.host != nullptr) << c.in;
    if (c.host) {
      EXPECT_EQ(*u->host(), c.host) << c.in;
    }
    EXPECT_EQ(u->path(), c.path) << c.in;
  }
}

TEST(Url, BlankAndGarbageHaveNoHost) {
  auto blank = Url::parse("about:blank");
  EXPECT_TRUE(!blank || !blank->host());
  EXPECT_FALSE(Url::parse("not a url"));
  EXPECT_FALSE(Url::parse(""));
}

TEST(Url, SetHostKeepsPathQueryAndFragmentAndRefusesBadHosts) {
  auto u = Url::parse("https://a.example/deep/page?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->set_host("B.Example"));
  EXPECT_EQ(u->text(), "https://b.example/deep/page?x=1#top");
  EXPECT_FALSE(u->set_host("bad host/with space"));
  EXPECT_EQ(u->text(), "https://b.example/deep/page?x=1#top");
}

TEST(Url, CopiesAreIndependent) {
  auto a = Url::parse("https://a.example/");
  ASSERT_TRUE(a);
  Url b = *a;
  ASSERT_TRUE(b.set_host("b.example"));
  EXPECT_EQ(*a->host(), "a.example");
  EXPECT_EQ(*b.host(), "b.example");
}

}  // namespace
}  // namespace cinevo::base
