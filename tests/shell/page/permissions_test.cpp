// The permission rules: decisions per origin and kind, the file's form, and one prompt at a time.
#include "shell/page/permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cinevo::shell::page {
namespace {

using platform::Permission;
using platform::PermissionRequest;
using platform::PromptAnswer;
using Step = PermissionPrompts::Step;

// Checks the rules, the prompts and the question text in memory, with no window or app.
// PermissionRules holds an allow or deny per origin and kind and turns to and from JSON text.
// PermissionPrompts consults those rules for a request, lets one prompt show at a time and gathers
// the tickets waiting on it; answered() then settles them together. It writes nothing into the
// rules itself: it hands back what to remember, and the caller must store it.
const std::string kSite = "https://docs.example.com";
const std::string kOther = "https://other.example";
const std::vector<Permission> kMic = {Permission::microphone};
const std::vector<Permission> kNotes = {Permission::notifications};
const std::vector<Permission> kBoth = {Permission::camera, Permission::microphone};

TEST(PermissionRules, DecidedForAllKindsOrNotAtAll) {
  PermissionRules rules;
  rules.remember(kSite, {Permission::microphone}, true);
  rules.remember(kSite, {Permission::geolocation}, false);
  struct Case {
    std::string origin;
    std::vector<Permission> kinds;
    // Three states: allowed, denied, or empty when the user has to be asked.
    std::optional<bool> decided;
  } cases[] = {
      {kSite, kMic, true},
      {kSite, {Permission::geolocation}, false},
      {kSite, kBoth, std::nullopt},                                       // camera undecided
      {kSite, {Permission::microphone, Permission::geolocation}, false},  // one denial decides
      {kOther, kMic, std::nullopt},                                       // per origin
      {"https://docs.example.com:8443", kMic, std::nullopt},  // the port is the origin's
      {"http://docs.example.com", kMic, std::nullopt},        // so is the scheme
      {kSite, {}, std::nullopt},
  };
  // Camera with microphone stays empty although the microphone alone is allowed, so a partly
  // decided request still has to be asked. Microphone with geolocation is false: the kept denial
  // outweighs the allowed microphone.
  for (const auto& c : cases)
    EXPECT_EQ(rules.decided(c.origin, c.kinds), c.decided) << c.origin << " " << c.kinds.size();
  // What the engine is told before its pages run.
  rules.remember(kOther, kNotes, true);
  rules.remember(kSite, kNotes, false);
  const auto notes = rules.origins_for(Permission::notifications);
  EXPECT_EQ(notes.allowed, std::vector<std::string>{kOther});
  EXPECT_EQ(notes.denied, std::vector<std::string>{kSite});
  // Asking decided() about the camera above stored nothing.
  EXPECT_TRUE(rules.origins_for(Permission::camera).allowed.empty());
}

TEST(PermissionRules, FileRoundTripsAndSkipsWhatItDoesNotKnow) {
  PermissionRules rules;
  rules.remember(kSite, kBoth, true);
  rules.remember(kOther, kNotes, false);
  rules.remember("file://", kNotes, true);  // no web origin: never kept
  auto back = PermissionRules::parse(rules.serialise());
  ASSERT_TRUE(back) << back.error();
  // Comparing the text written again catches what parse might drop or change.
  EXPECT_EQ(back->serialise(), rules.serialise());
  EXPECT_EQ(back->decided(kSite, kBoth), true);
  EXPECT_EQ(back->decided(kOther, kNotes), false);
  EXPECT_EQ(rules.serialise().find("file:"), std::string::npos);

  struct Case {
    const char* text;
    // Entries that cannot be used, such as an unknown kind, an odd value or a key with a path, are
    // skipped and the text still parses. A wrong shape, such as an array at the top, a bare string
    // for an origin or broken JSON, fails the whole text.
    bool ok;
    std::optional<bool> notes;  // what kSite's notifications read afterwards
  } cases[] = {
      {R"({"https://docs.example.com": {"notifications": "allow"}})", true, true},
      {R"({"https://docs.example.com": {"notifications": "deny", "midi": "allow"}})", true, false},
      {R"({"https://docs.example.com": {"notifications": "maybe"}})", true, std::nullopt},
      {R"({"https://docs.example.com": {"notifications": true}})", true, std::nullopt},
      {R"({"javascript:void": {"notifications": "allow"}})", true, std::nullopt},
      {R"({"https://docs.example.com/path": {"notifications": "allow"}})", true, std::nullopt},
      {R"({})", true, std::nullopt},
      {R"([])", false, std::nullopt},
      {R"({"https://docs.example.com": "allow"})", false, std::nullopt},
      {"{", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = PermissionRules::parse(c.text);
    ASSERT_EQ(static_cast<bool>(parsed), c.ok) << c.text;
    if (!parsed) {
      EXPECT_EQ(parsed.error().rfind("permissions: ", 0), 0u) << parsed.error();
      continue;
    }
    EXPECT_EQ(parsed->decided(kSite, kNotes), c.notes) << c.text;
  }
}

TEST(PermissionPrompts, OnePromptAtATimeAndRepeatsJoinIt) {
  PermissionRules rules;
  rules.remember(kOther, kNotes, false);
  PermissionPrompts prompts;
  struct Case {
    std::string origin;
    std::vector<Permission> kinds;
    // ask opens the prompt and joined waits for its answer; allow and deny settle the request at
    // once. The rows run in order on one object, so later steps depend on the prompt opened by the
    // first.
    Step step;
  } cases[] = {
      {kSite, kMic, Step::ask},
      {kSite, kMic, Step::joined},  // the same again while it shows
      {kSite, kMic, Step::joined},
      {kSite, kNotes, Step::deny},   // something else from the same site: no second prompt
      {kOther, kMic, Step::deny},    // another site's: not stacked either
      {kOther, kNotes, Step::deny},  // kept
      {kSite, {Permission::pointer_lock}, Step::allow},  // never asked
      {"file://", kMic, Step::deny},                     // no web origin
      {kSite, {}, Step::deny},
  };
  PermissionPrompts::Ticket t = 0;
  for (const auto& c : cases)
    EXPECT_EQ(prompts.request({c.origin, c.kinds}, ++t, rules), c.step) << c.origin;
  auto settled = prompts.answered(PromptAnswer::deny);
  // The tickets count the rows from 1, so 1 to 3 are the request that opened the prompt and its
  // two repeats. Rows 4 to 9 were settled at once and are not answered again.
  EXPECT_EQ(settled.answers, (std::vector<std::pair<PermissionPrompts::Ticket, bool>>{
                                 {1, false}, {2, false}, {3, false}}));
  ASSERT_TRUE(settled.remember);
  EXPECT_EQ(settled.remember->origin, kSite);
  EXPECT_FALSE(prompts.showing());
  // Answered: the next request asks again (the caller keeps the answer in the rules).
  EXPECT_EQ(prompts.request({kSite, kNotes}, ++t, rules), Step::ask);
  // The list is built anew here, so requests are matched by value.
  EXPECT_EQ(prompts.request({kSite, {Permission::notifications}}, ++t, rules), Step::joined);
}

TEST(PermissionPrompts, AnswersAreKeptUnlessThePromptWasDismissed) {
  struct Case {
    PromptAnswer answer;
    bool allow;
    bool remembered;
  } cases[] = {
      {PromptAnswer::allow, true, true},
      {PromptAnswer::deny, false, true},
      {PromptAnswer::dismissed, false, false},
  };
  for (const auto& c : cases) {
    PermissionPrompts prompts;
    ASSERT_EQ(prompts.request({kSite, kBoth}, 7, PermissionRules{}), Step::ask);
    auto settled = prompts.answered(c.answer);
    EXPECT_EQ(settled.answers,
              (std::vector<std::pair<PermissionPrompts::Ticket, bool>>{{7, c.allow}}));
    // A dismissed prompt denies the page this once but leaves nothing to remember, so the site can
    // ask again later.
    EXPECT_EQ(settled.remember.has_value(), c.remembered);
    EXPECT_EQ(settled.allow, c.allow);
    EXPECT_TRUE(prompts.answered(c.answer).answers.empty());  // nothing shows any more
  }
}

TEST(PermissionQuestion, NamesTheSiteAndWhatItAsks) {
  struct Case {
    PermissionRequest request;
    const char* text;
  } cases[] = {
      {{kSite, kNotes}, "docs.example.com wants to show notifications"},
      {{kSite, kBoth}, "docs.example.com wants to use your camera and microphone"},
      {{"http://plain.example:8080", {Permission::geolocation}},
       "http://plain.example:8080 wants to know your location"},
      {{kSite, {Permission::clipboard_read}}, "docs.example.com wants to see what you copied"},
      {{kSite, {Permission::notifications, Permission::geolocation, Permission::camera}},
       "docs.example.com wants to show notifications, know your location and use your camera"},
  };
  // The https sites are named by host alone, while the http one keeps its scheme and port in view.
  // Kinds sharing a verb are joined, as in "use your camera and microphone"; with three kinds a
  // comma comes first and "and" before the last.
  for (const auto& c : cases) EXPECT_EQ(permission_question(c.request), c.text);
}

}  // namespace
}  // namespace cinevo::shell::page
