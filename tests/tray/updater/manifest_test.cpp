/*
 * Follows a release manifest from its JSON text to the decision whether to update, with fixed
 * inputs. parse_manifest turns the text into a ReleaseManifest or an error message, with version
 * and date checks applied on the way. platform_keys lists the names under which a build looks for
 * its entry, and decide_update combines manifest, running version and keys. Its result has three
 * outcomes: an error, no update, or the chosen package. Most rules are held in tables, where a new
 * case is one more row.
 */
#include "tray/updater/manifest.h"

#include <gtest/gtest.h>

#include "tray/updater/rfc3339.h"

namespace cinevo::updater {
namespace {

// A fixed target keeps the expected keys and decisions the same on whatever machine runs the
// tests.
const BuildTarget windows_nsis{"windows", "x86_64", "nsis"};

// Days are checked against the real calendar: 2024 and 2000 have a 29 February, while 2023 does
// not, nor does 1900, which divides by 100 but not by 400. April 31 is refused for the same
// reason.
TEST(Rfc3339, ValidatesDateTimes) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The whole text must match, so a trailing blank or a leading sign is refused. Lower-case t and
  // z pass, but a space between date and time does not. Seconds and a zone are required, a decimal
  // point needs digits after it, and an offset needs its colon and stays below 24 hours. Second 60
  // is allowed as a leap second, 61 is not.
  const Case cases[] = {
      {"2024-05-01T12:30:00Z", true},
      {"2024-05-01t12:30:00z", true},
      {"2024-05-01T12:30:00.123456789Z", true},
      {"2024-05-01T12:30:00+02:00", true},
      {"2024-05-01T12:30:00-23:59", true},
      {"2024-02-29T00:00:00Z", true},
      {"2000-02-29T00:00:00Z", true},
      {"2016-12-31T23:59:60Z", true},
      {"yesterday", false},
      {"", false},
      {"2024-05-01", false},
      {"2024-05-01 12:30:00Z", false},
      {"2024-05-01T12:30Z", false},
      {"2024-05-01T12:30:00", false},
      {"2024-05-01T12:30:00.Z", false},
      {"2024-05-01T12:30:00+0200", false},
      {"2024-05-01T12:30:00+24:00", false},
      {"2023-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-00-10T00:00:00Z", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T12:60:00Z", false},
      {"2024-05-01T12:30:61Z", false},
      {"2024-05-01T12:30:00Z ", false},
      {"+2024-05-01T12:30:00Z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rfc3339_date_time(c.text), c.valid) << c.text;
}

// The order is part of the contract, since the more specific key has to win when a manifest has
// both. With an empty installer kind only the plain key remains, and bundle_type gives "unknown"
// instead of an empty name.
TEST(PlatformKeys, InstallerKindThenPlainKey) {
  EXPECT_EQ(platform_keys(windows_nsis),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_keys({"windows", "x86_64", "msi"}),
            (std::vector<std::string>{"windows-x86_64-msi", "windows-x86_64"}));
  EXPECT_EQ(platform_keys({"linux", "aarch64", ""}),
            (std::vector<std::string>{"linux-aarch64"}));
  EXPECT_EQ(bundle_type(windows_nsis), "nsis");
  EXPECT_EQ(bundle_type({"linux", "x86_64", ""}), "unknown");
}

TEST(PlatformKeys, ThisBuildAsksForItsOwnKeys) {
  const auto build = BuildTarget::current();
  EXPECT_FALSE(build.target.empty());
  EXPECT_FALSE(build.arch.empty());
  // Only the last key is compared: a build with an installer kind has a longer key before it, one
  // without has just this key.
  EXPECT_EQ(platform_keys(build).back(), build.target + "-" + build.arch);
}

TEST(ManifestParse, ReadsThePlatformsForm) {
  // Both leading v letters are dropped from the version, while the pre-release and build parts
  // stay. Unknown members, here "extra" and "with_length", are ignored at both levels.
  auto m = parse_manifest(R"({
    "version": "vv2.1.0-rc.1+b7", "notes": "Fixes", "pub_date": "2024-05-01T12:30:00Z",
    "extra": {"anything": [1, 2]},
    "platforms": {
      "windows-x86_64": {"url": "https://r.example/a.exe", "signature": "c2ln"},
      "darwin-aarch64": {"url": "https://r.example/a.app.tar.gz", "signature": "b3RoZXI=",
                         "with_length": 12}
    }})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version.text(), "2.1.0-rc.1+b7");
  EXPECT_EQ(m->notes, "Fixes");
  EXPECT_EQ(m->pub_date, "2024-05-01T12:30:00Z");
  ASSERT_TRUE(m->platforms);
  // Entries for other systems are kept as well; choosing among them is left to decide_update.
  EXPECT_EQ(m->platforms->size(), 2u);
  EXPECT_EQ(m->platforms->at("windows-x86_64").url, "https://r.example/a.exe");
  EXPECT_EQ(m->platforms->at("windows-x86_64").signature, "c2ln");
}

// A null optional member counts as absent. With "platforms" null the manifest is read in its flat
// form, taking the address and signature from the top level.
TEST(ManifestParse, ReadsTheFlatFormAndNulls) {
  auto m = parse_manifest(
      R"({"version": "2.1.0", "notes": null, "pub_date": null, "platforms": null,
          "url": "https://r.example/a.exe", "signature": "c2ln"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->platforms);
  EXPECT_FALSE(m->notes);
  EXPECT_FALSE(m->pub_date);
  EXPECT_EQ(m->url, "https://r.example/a.exe");
}

TEST(ManifestParse, RejectsBadManifests) {
  struct Case {
    const char* json;
    const char* error;  // a part of the message
  };
  // Each row breaks one rule, and the message must name the member at fault, plus the platform for
  // errors inside an entry. Only lower-case v is stripped, so V1.0.0 is refused, and "v" alone
  // leaves no version. When address and signature are both absent, the address is reported. A
  // repeated member is an error even if both values agree, as with "notes", because otherwise one
  // of them would be dropped silently.
  const Case cases[] = {
      {R"({"version": "1.0.0", "url": "https://a.example/", "signature": "s")", "parse error"},
      {"[]", "expected a JSON object"},
      {R"("1.0.0")", "expected a JSON object"},
      {R"({"url": "https://a.example/", "signature": "s"})", "missing member `version`"},
      {R"({"version": 1, "url": "https://a.example/", "signature": "s"})",
       "`version` must be a string"},
      {R"({"version": "V1.0.0", "url": "https://a.example/", "signature": "s"})",
       "invalid semantic version `V1.0.0`"},
      {R"({"version": "v", "url": "https://a.example/", "signature": "s"})",
       "invalid semantic version"},
      {R"({"version": "1.0", "url": "https://a.example/", "signature": "s"})",
       "invalid semantic version"},
      {R"({"version": "1.0.0", "pub_date": "yesterday", "url": "https://a.example/",
           "signature": "s"})",
       "`pub_date` is not an RFC 3339 date-time"},
      {R"({"version": "1.0.0", "pub_date": 5, "url": "https://a.example/", "signature": "s"})",
       "`pub_date` must be a string"},
      {R"({"version": "1.0.0", "notes": [], "url": "https://a.example/", "signature": "s"})",
       "`notes` must be a string"},
      {R"({"version": "1.0.0", "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "platforms": null, "url": null, "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "https://a.example/"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0"})", "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "not a url", "signature": "s"})", "`url` is not a valid URL"},
      // A flat address must be valid even when "platforms" is used.
      {R"({"version": "1.0.0", "url": "::", "platforms": {}})", "`url` is not a valid URL"},
      {R"({"version": "1.0.0", "platforms": []})", "`platforms` must be an object or null"},
      {R"({"version": "1.0.0", "platforms": {"windows-x86_64": "x"}})",
       "in platform `windows-x86_64`: the entry must be an object"},
      {R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"signature": "s"}}})",
       "in platform `windows-x86_64`: missing member `url`"},
      {R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"url": "https://a.example/"}}})",
       "in platform `windows-x86_64`: missing member `signature`"},
      {R"({"version": "1.0.0", "platforms": {"w": {"url": "nope", "signature": "s"}}})",
       "in platform `w`: `url` is not a valid URL"},
      {R"({"version": "1.0.0", "platforms": {"w": {"url": 3, "signature": "s"}}})",
       "in platform `w`: `url` must be a string"},
      // Members given twice, at every level.
      {R"({"version": "1.0.0", "version": "2.0.0", "url": "https://a.example/", "signature": "s"})",
       "member `version` is given twice"},
      {R"({"version": "1.0.0", "notes": "a", "notes": "a", "url": "https://a.example/",
           "signature": "s"})",
       "member `notes` is given twice"},
      {R"({"version": "1.0.0", "platforms": {
            "w": {"url": "https://a.example/", "signature": "s", "signature": "t"}}})",
       "member `signature` is given twice"},
      {R"({"version": "1.0.0", "platforms": {
            "w": {"url": "https://a.example/", "signature": "s"},
            "w": {"url": "https://b.example/", "signature": "t"}}})",
       "member `w` is given twice"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.json);
    // The ASSERT guards the call to error() below; it also ends the loop at the first manifest
    // that is wrongly accepted.
    ASSERT_FALSE(m) << c.json;
    EXPECT_NE(m.error().find(c.error), std::string::npos) << c.json << "\n-> " << m.error();
  }
}

// Duplicates are tracked per object: "url" and "signature" occur once in "a" and once in "b",
// which is allowed.
TEST(ManifestParse, SameKeyInSiblingObjectsIsNoDuplicate) {
  auto m = parse_manifest(R"({"version": "1.0.0", "platforms": {
      "a": {"url": "https://a.example/", "signature": "s"},
      "b": {"url": "https://b.example/", "signature": "t"}}})");
  EXPECT_TRUE(m) << m.error();
}

// Shortens tests whose JSON is expected to parse. It returns a value, so the ASSERT macros, which
// need a void function, cannot be used inside it.
ReleaseManifest manifest(const std::string& json) {
  auto m = parse_manifest(json);
  EXPECT_TRUE(m) << m.error();
  return *m;
}

TEST(ManifestDecision, ChoosesEntryThenComparesVersions) {
  const auto current = *parse_version("2.0.6");
  // Every entry has its own address, so the address in the decision shows which entry was taken.
  const std::string entry_nsis = R"("windows-x86_64-nsis": {"url": "https://r.example/nsis", "signature": "n"})";
  const std::string entry_plain = R"("windows-x86_64": {"url": "https://r.example/plain", "signature": "p"})";
  const std::string entry_darwin = R"("darwin-aarch64": {"url": "https://r.example/mac", "signature": "m"})";
  const std::string flat = R"("url": "https://r.example/flat", "signature": "f")";
  struct Case {
    std::string version;
    std::string members;
    std::string expected_url;  // empty: no update
    std::string error;         // non-empty: the check fails
  };
  const std::string fallback =
      "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found "
      "in the response `platforms` object";
  // The running version is 2.0.6. In the first row the plain entry is written first, yet the nsis
  // one wins: the key order decides, not the JSON order. 2.0.6-rc.1 ranks below 2.0.6, so there is
  // no update, while 2.0.6+1 does count as newer because of its build part. In the last row an
  // empty "platforms" object still rules out the flat address beside it.
  const std::vector<Case> cases = {
      {"2.1.0", R"("platforms": {)" + entry_plain + "," + entry_nsis + "}", "https://r.example/nsis", ""},
      {"2.1.0", R"("platforms": {)" + entry_plain + "}", "https://r.example/plain", ""},
      {"2.1.0", flat, "https://r.example/flat", ""},
      {"v2.0.7", flat, "https://r.example/flat", ""},
      {"2.0.6", flat, "", ""},
      {"2.0.5", flat, "", ""},
      {"2.0.6-rc.1", flat, "", ""},
      {"2.0.6+1", flat, "https://r.example/flat", ""},
      {"2.1.0", R"("platforms": {)" + entry_darwin + "}", "", fallback},
      // Even an older version fails without an entry for this machine.
      {"1.0.0", R"("platforms": {)" + entry_darwin + "}", "", fallback},
      {"2.1.0", R"("platforms": {}, )" + flat, "", fallback},
  };
  for (const auto& c : cases) {
    const std::string json = R"({"version": ")" + c.version + "\", " + c.members + "}";
    SCOPED_TRACE(json);
    auto decision = decide_update(manifest(json), current, platform_keys(windows_nsis));
    if (!c.error.empty()) {
      ASSERT_FALSE(decision);
      EXPECT_EQ(decision.error(), c.error);
      continue;
    }
    ASSERT_TRUE(decision) << decision.error();
    // The outer result says whether the check worked, the inner optional whether there is an
    // update. An older or equal version is therefore a success holding nothing, not an error.
    if (c.expected_url.empty()) {
      EXPECT_FALSE(*decision);
    } else {
      ASSERT_TRUE(*decision);
      EXPECT_EQ((*decision)->url, c.expected_url);
    }
  }
}

TEST(ManifestDecision, PreReleaseOfTheSameVersionIsNotNewer) {
  // This tail starts with a comma and brings the closing brace, so it completes a JSON text that
  // has been opened with just a version.
  const std::string flat = R"(, "url": "https://r.example/f", "signature": "f"})";
  const auto keys = platform_keys(windows_nsis);
  auto older = decide_update(manifest(R"({"version": "2.1.0-beta.1")" + flat),
                             *parse_version("2.1.0"), keys);
  ASSERT_TRUE(older);
  EXPECT_FALSE(*older);
  // The same pair the other way round: a user on 2.1.0-beta.1 is offered the final 2.1.0.
  auto newer = decide_update(manifest(R"({"version": "2.1.0")" + flat),
                             *parse_version("2.1.0-beta.1"), keys);
  ASSERT_TRUE(newer);
  EXPECT_TRUE(*newer);
}

TEST(ManifestDecision, LinuxKeysAreListedInTheError) {
  // 9.0.0 is newer than 1.0.0, so the failure can only come from the missing entry. A target
  // without an installer kind lists a single key in the message.
  auto m = manifest(R"({"version": "9.0.0", "platforms": {}})");
  auto decision = decide_update(m, *parse_version("1.0.0"), platform_keys({"linux", "x86_64", ""}));
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error(),
            "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
            "`platforms` object");
}

}  // namespace
}  // namespace cinevo::updater
