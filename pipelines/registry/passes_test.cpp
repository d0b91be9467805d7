/*
 * Builds small registries of hand-made types, runs the finishing passes on them and compares the
 * resulting members and schema Json. Tests that go through finished() run the whole sequence, so
 * an expected value there can be the joint work of several passes. The probe and example tests
 * mostly call probe_required_settings or add_test_examples directly on one type, to see that pass
 * alone. Types start from typed(), and each test then sets just the members its pass looks at.
 */
#include "pipelines/registry/passes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipelines/registry/schema.h"

namespace talvick::pipelines::registry {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A registry of just these types, finished.
Registry finished(std::vector<NodeType> types) {
  // The passes change types but don't remove or reorder them, so r.types[i] in a test is the i-th
  // type it handed in.
  Registry r;
  r.types = std::move(types);
  apply_finishing_passes(r);
  return r;
}

// suggest_next stores views and not copies, so the texts in `next` must outlive the type. The
// tests pass literals.
NodeType typed(std::string_view id, NodeKind kind, std::vector<std::string_view> next = {}) {
  NodeType t = new_node_type(id, "T", kind);
  t.suggest_next = std::move(next);
  return t;
}

// --- Suggestions ---------------------------------------------------------------------------

TEST(FinishingPasses, TriggerGetsPhoneAlertAndFeedWindowAfterDesktopAlert) {
  // Two passes work together here: the phone alert goes in right behind the desktop alert, then
  // the feed window right behind the phone alert, which moves "logic.if" from second place to
  // fourth.
  auto r =
      finished({typed("a.trigger.x", NodeKind::Trigger, {"local.notify.desktop", "logic.if"})});
  EXPECT_THAT(r.types[0].suggest_next,
              ElementsAre("local.notify.desktop", "telegram.action.notify_phone",
                          "local.notify.feed", "logic.if"));
}

TEST(FinishingPasses, FeedWindowPlacement) {
  // Without any alert to follow, the feed window goes to the end. An action gets none, and a
  // trigger that already lists it doesn't get it twice.
  auto r = finished({
      typed("a.trigger.empty", NodeKind::Trigger),
      typed("a.action.empty", NodeKind::Action),
      typed("a.trigger.other", NodeKind::Trigger, {"logic.if"}),
      typed("a.trigger.has", NodeKind::Trigger, {"logic.if", "local.notify.feed"}),
  });
  EXPECT_THAT(r.types[0].suggest_next, ElementsAre("local.notify.feed"));
  EXPECT_THAT(r.types[1].suggest_next, IsEmpty());
  EXPECT_THAT(r.types[2].suggest_next, ElementsAre("logic.if", "local.notify.feed"));
  EXPECT_THAT(r.types[3].suggest_next, ElementsAre("logic.if", "local.notify.feed"));
}

TEST(FinishingPasses, PhoneAlertNeverSuggestsItselfAndActionsGetNoFeed) {
  // The first type suggests the desktop alert, so by the general rule the phone alert would be
  // inserted, but that is the type itself. The second shows that actions do get the phone alert,
  // without the feed window.
  auto r = finished({
      typed("telegram.action.notify_phone", NodeKind::Action, {"local.notify.desktop"}),
      typed("a.action.x", NodeKind::Action, {"logic.if", "local.notify.desktop"}),
  });
  EXPECT_THAT(r.types[0].suggest_next, ElementsAre("local.notify.desktop"));
  EXPECT_THAT(r.types[1].suggest_next,
              ElementsAre("logic.if", "local.notify.desktop", "telegram.action.notify_phone"));
}

// --- Private text --------------------------------------------------------------------------

TEST(FinishingPasses, PrivateTextSetting) {
  // Already has the property, an "order" list and a default of false. Its wording must survive,
  // the list must gain the key, and the default must still turn true.
  NodeType own = typed("a.action.own", NodeKind::Action);
  own.private_by_default = true;
  own.config_schema = Json::parse(
      R"({"type":"object","order":["a"],"properties":{"privateText":{"type":"boolean","title":"Mine","description":"Own"}}})");
  own.default_config = {{"privateText", false}};
  NodeType bare = typed("a.action.bare", NodeKind::Action);
  bare.private_by_default = true;
  // Has neither "properties" nor "order". The first is created to hold the setting; the second
  // must stay absent, which the full text comparison below would reveal.
  bare.config_schema = {{"type", "object"}};
  NodeType not_private = typed("a.action.no", NodeKind::Action);

  auto r = finished({own, bare, not_private});
  EXPECT_EQ(r.types[0].config_schema["properties"]["privateText"],
            Json::parse(R"({"type":"boolean","title":"Mine","description":"Own"})"));
  EXPECT_EQ(r.types[0].config_schema["order"], Json::parse(R"(["a","privateText"])"));
  EXPECT_EQ(r.types[0].default_config["privateText"], true);
  // The shared explanation is added afterwards, to a property without one.
  EXPECT_EQ(core::to_json_text(r.types[1].config_schema),
            R"({"properties":{"privateText":{"description":"Run history keeps what each step did, )"
            R"(without the text (message bodies, AI answers). Senders, subjects and IDs stay.",)"
            R"("title":"Keep text out of run history","type":"boolean"}},"type":"object"})");
  EXPECT_EQ(core::to_json_text(r.types[1].default_config), R"({"privateText":true})");
  // On this non-const tree operator[] adds a null if "properties" is missing, and contains is
  // false on null, so the check works whether or not the type has properties.
  EXPECT_FALSE(r.types[2].config_schema["properties"].contains("privateText"));
}

// --- Sends as ------------------------------------------------------------------------------

TEST(FinishingPasses, SendsAsLinkAndPort) {
  NodeType send = typed("gmail.action.send", NodeKind::Action);
  // An input of its own, to show that the account port is added behind it and doesn't replace it.
  send.inputs = {Port{"in", "Email", DataKind::Email}};
  // Three of these must stay unlinked: a trigger, although its service is in the table, and two
  // actions whose prefixes aren't in it.
  auto r = finished({
      send,
      typed("gmail.trigger.new_email", NodeKind::Trigger),
      typed("jira.action.comment", NodeKind::Action),
      typed("mcp.tool", NodeKind::Action),
      typed("outlook.calendar.action.create_event", NodeKind::Action),
      typed("x.action.post", NodeKind::Action),
  });
  EXPECT_EQ(r.types[0].links_from, "google.gmail");
  EXPECT_THAT(r.types[0].inputs, ElementsAre(Port{"in", "Email", DataKind::Email},
                                             Port{"via", "Sends as", DataKind::Account}));
  EXPECT_FALSE(r.types[1].links_from);
  EXPECT_THAT(r.types[1].inputs, IsEmpty());
  EXPECT_FALSE(r.types[2].links_from);
  EXPECT_FALSE(r.types[3].links_from);
  EXPECT_THAT(r.types[3].inputs, IsEmpty());
  // The calendar rows of Outlook have their own prefix, so this must not come out as the mail
  // account "microsoft.outlook".
  EXPECT_EQ(r.types[4].links_from, "microsoft.calendar");
  EXPECT_EQ(r.types[5].links_from, "x.account");
}

// --- Explanations --------------------------------------------------------------------------

TEST(FinishingPasses, SharedExplanationsOnlyWhereNoneIsWritten) {
  NodeType t = typed("a.action.x", NodeKind::Action);
  Json defaults = Json::object();
  t.config_schema["order"] = Json::array();
  // These helpers write no description themselves, as the shared texts expected for "confirm" and
  // "practice" show: the pass fills in a description only where there is none.
  add_confirm_practice_settings(t.config_schema, defaults, "Ask me first", "Practice");
  add_retries_setting(t.config_schema, defaults, 1);
  // Written after the helper has made the property, so that the pass finds a description and
  // leaves it alone.
  t.config_schema["properties"]["retries"]["description"] = "Own words";
  auto r = finished({t});
  const Json& p = r.types[0].config_schema["properties"];
  EXPECT_EQ(p["retries"]["description"], "Own words");
  EXPECT_EQ(p["confirm"]["description"],
            "You see what it will do in Approvals first and can edit it, say no, or leave it: "
            "nothing happens after 24 hours.");
  EXPECT_EQ(p["practice"]["description"],
            "The run log shows what it would do; nothing is sent or changed.");
}

TEST(FinishingPasses, PollingExplanation) {
  // The same setting is used for a service and a local trigger, so the category is what separates
  // their results. The other two types each change one more condition: no "enum", or a description
  // of its own.
  const char* every = R"({"type":"object","properties":{"every":{"type":"string","enum":["5"]}}})";
  NodeType service = typed("slack.trigger.x", NodeKind::Trigger);
  service.category = "slack";
  service.config_schema = Json::parse(every);
  // Keeps the category that new_node_type gives it, unlike the others, which are set to "slack".
  NodeType local = typed("local.trigger.x", NodeKind::Trigger);
  local.config_schema = Json::parse(every);
  NodeType no_enum = typed("slack.trigger.y", NodeKind::Trigger);
  no_enum.category = "slack";
  no_enum.config_schema =
      Json::parse(R"({"type":"object","properties":{"every":{"type":"string"}}})");
  NodeType own = typed("slack.trigger.z", NodeKind::Trigger);
  own.category = "slack";
  own.config_schema = Json::parse(
      R"({"type":"object","properties":{"every":{"enum":["5"],"description":"Mine"}}})");
  auto r = finished({service, local, no_enum, own});
  EXPECT_EQ(r.types[0].config_schema["properties"]["every"]["description"],
            "How often Talvick asks for something new, while it's running. Sooner finds it "
            "sooner, with more calls to the service.");
  // Kind and "enum" both fit here, so it is the category alone that holds the explanation back.
  EXPECT_FALSE(r.types[1].config_schema["properties"]["every"].contains("description"));
  EXPECT_FALSE(r.types[2].config_schema["properties"]["every"].contains("description"));
  EXPECT_EQ(r.types[3].config_schema["properties"]["every"]["description"], "Mine");
}

// --- Restriction marks, own client, email version ------------------------------------------

TEST(FinishingPasses, OutputFieldsTakeTheFirstRestrictionsMark) {
  NodeType t = typed("local.connections.new", NodeKind::Trigger);
  // Two restrictions, to prove that the first one decides: the fields must show Connections and
  // not Clipboard.
  t.restricted = {Restriction{RestrictedMark::Connections, {}, {}},
                  Restriction{RestrictedMark::Clipboard, {}, {}}};
  // One field already has another mark and one has none. Both must end with the same mark, so the
  // pass replaces as well as fills in.
  t.output_fields = {
      OutputField{
          "app", "The app", "Firefox", FieldKind::Text, false, RestrictedMark::TabTitles, {}, {}},
      OutputField{"owner", "Owner", "X", FieldKind::Text, true, {}, {}, {}}};
  // Fields in own_fields aren't covered by the pass, so this one must still have no mark.
  t.own_fields = {OutputField{"own", "Own", "1", FieldKind::Number, false, {}, {}, {}}};
  auto r = finished({t});
  for (const OutputField& f : r.types[0].output_fields)
    EXPECT_EQ(f.mark, RestrictedMark::Connections) << f.name;
  EXPECT_FALSE(r.types[0].own_fields[0].mark);
}

TEST(FinishingPasses, OwnGoogleClientOnlyForGmailScopes) {
  // Files the type under "google" without setting a provider, so the pass falls back to the
  // category unless a test sets one afterwards.
  auto gmail = [](std::string_view id, std::vector<std::string_view> scopes) {
    NodeType t = typed(id, NodeKind::Action);
    t.category = "google";
    t.scopes = std::move(scopes);
    return t;
  };
  NodeType drive = gmail("drive.action.upload", {"https://www.googleapis.com/auth/drive.file"});
  NodeType maybe = gmail("gmail.action.draft", {});
  // The sure scopes are empty here, so the expected true can come only from maybe_scopes.
  maybe.maybe_scopes = {"https://www.googleapis.com/auth/gmail.compose"};
  NodeType elsewhere = gmail("slack.action.post", {"https://www.googleapis.com/auth/gmail.modify"});
  // The scope is one of Gmail's and the category is "google", but the explicit provider wins and
  // the answer must be false.
  elsewhere.provider = "slack";
  NodeType by_provider = gmail("a.action.b", {"https://mail.google.com/"});
  // The reverse case: the category says local and the provider says Google. The false set below
  // must also be overwritten, as the pass computes the value anew.
  by_provider.category = "local";
  by_provider.provider = "google";
  by_provider.needs_own_client = false;
  auto r =
      finished({gmail("gmail.action.send", {"https://www.googleapis.com/auth/gmail.send"}),
                gmail("gmail.action.forward", {"https://www.googleapis.com/auth/gmail.send",
                                               "https://www.googleapis.com/auth/gmail.readonly"}),
                drive, maybe, elsewhere, by_provider});
  // Sending alone doesn't need an own client: is_gmail_scope doesn't count gmail.send. The next
  // type adds gmail.readonly to the same scope, and that turns the answer to true.
  EXPECT_FALSE(r.types[0].needs_own_client);
  EXPECT_TRUE(r.types[1].needs_own_client);
  EXPECT_FALSE(r.types[2].needs_own_client);
  EXPECT_TRUE(r.types[3].needs_own_client);
  EXPECT_FALSE(r.types[4].needs_own_client);
  EXPECT_TRUE(r.types[5].needs_own_client);
}

TEST(FinishingPasses, EmailVersions) {
  NodeType other = typed("slack.action.post", NodeKind::Action);
  // A value the table knows nothing about, on a type it doesn't list. The pass clears the member
  // before looking the type up, so this must come out empty.
  other.email_version = "mail.action.send";
  NodeType label = typed("gmail.action.label", NodeKind::Action);
  // A wrong value on a listed type, which the table's "mail.action.move" must replace.
  label.email_version = "mail.action.label";
  auto r = finished({label, typed("gmail.trigger.starred", NodeKind::Trigger),
                     typed("gmail.trigger.auto_reply", NodeKind::Trigger), other});
  EXPECT_EQ(r.types[0].email_version, "mail.action.move");
  EXPECT_EQ(r.types[1].email_version, "mail.trigger.flagged");
  EXPECT_FALSE(r.types[2].email_version);
  EXPECT_FALSE(r.types[3].email_version);
}

// --- Jira switched off ---------------------------------------------------------------------

TEST(FinishingPasses, JiraCategoryAndTypesAndChoiceGo) {
  // Built by hand and not with finished(), which has no way to pass categories.
  Registry r;
  r.categories = {{"linear", "Linear", {}, {}}, {"jira", "Jira", {}, {}}, {"x", "X", {}, {}}};
  NodeType jira = typed("jira.action.comment", NodeKind::Action);
  jira.category = "jira";
  NodeType push = typed("github.trigger.new_push", NodeKind::Trigger);
  push.category = "github";
  // The label of the removed choice doesn't contain the bare value "jira", so it can only be found
  // by its position. The second raw text uses the delimiter j because the label holds a
  // parenthesis followed by a quote, which would end a plain raw string.
  push.config_schema["properties"]["taskLinks"] = Json::parse(
      R"({"type":"string","enum":["","asana","todoist","trello","jira","notion","linear"],)"
      R"j("enumLabels":["None","A","T","Tr","One run per Jira issue linked or named (ABC-123)","N","L"]})j");
  // Three values but two labels. Two pairs are looked at, "jira" with "J" is dropped, "a" with "A"
  // stays, and "b" goes because it has no label.
  NodeType shorter = typed("a.trigger.b", NodeKind::Trigger);
  shorter.config_schema["properties"]["taskLinks"] =
      Json::parse(R"({"enum":["jira","a","b"],"enumLabels":["J","A"]})");
  // The labels are a text and not an array, so the pass can't pair them and must leave the whole
  // setting alone, even the "jira" choice.
  NodeType labels_missing = typed("a.trigger.c", NodeKind::Trigger);
  labels_missing.config_schema["properties"]["taskLinks"] =
      Json::parse(R"({"enum":["jira","a"],"enumLabels":"J"})");
  r.types = {jira, push, shorter, labels_missing};
  apply_finishing_passes(r);

  // An assertion and not an expectation, because the lines below index the list and must not run
  // if it is shorter.
  ASSERT_EQ(r.categories.size(), 2u);
  EXPECT_EQ(r.categories[0].id, "linear");
  EXPECT_EQ(r.categories[1].id, "x");
  EXPECT_TRUE(r.types[0].hidden);
  // Losing a choice doesn't hide a type; hiding goes by the category alone.
  EXPECT_FALSE(r.types[1].hidden);
  EXPECT_EQ(r.types[1].config_schema["properties"]["taskLinks"]["enum"],
            Json::parse(R"(["","asana","todoist","trello","notion","linear"])"));
  EXPECT_EQ(r.types[1].config_schema["properties"]["taskLinks"]["enumLabels"],
            Json::parse(R"(["None","A","T","Tr","N","L"])"));
  EXPECT_EQ(r.types[2].config_schema["properties"]["taskLinks"],
            Json::parse(R"({"enum":["a"],"enumLabels":["A"]})"));
  EXPECT_EQ(r.types[3].config_schema["properties"]["taskLinks"],
            Json::parse(R"({"enum":["jira","a"],"enumLabels":"J"})"));
}

// --- Required-setting probe ----------------------------------------------------------------

struct ProbeCount {
  int calls = 0;
};

// The check function keeps the pointer, so the counter must outlive the returned type and its
// copies.
NodeType probed(ProbeCount* count) {
  NodeType t = typed("a.trigger.probe", NodeKind::Trigger);
  // Every property but "text" gives the probe a different reason not to mark it: a filled default,
  // "needed", the "required" list, fixed choices, a type that isn't text, or, for "other", a check
  // that doesn't care.
  t.config_schema = Json::parse(R"({"type":"object","required":["listed"],"properties":{
      "text":{"type":"string"},
      "filled":{"type":"string"},
      "needed":{"type":"string","needed":true},
      "listed":{"type":"string"},
      "choice":{"type":"string","enum":["a",""]},
      "other":{"type":"string"},
      "number":{"type":"integer"}}})");
  t.default_config = Json::parse(
      R"({"text":"","filled":"x","needed":"","listed":"","choice":"","other":"","number":0})");
  // Complains about every empty text except "other".
  t.check_fn = [count](const Json& s) {
    ++count->calls;
    std::vector<std::string> problems;
    // "filled" is checked too, but its default is "x", so the untouched defaults draw four
    // problems: text, needed, listed and choice.
    for (const char* k : {"text", "filled", "needed", "listed", "choice"})
      if (s.value(k, "").empty()) problems.push_back(std::string(k) + " is empty");
    return problems;
  };
  return t;
}

TEST(RequiredSettingProbe, MarksTheTextSettingsTheCheckInsistsOn) {
  ProbeCount count;
  NodeType t = probed(&count);
  probe_required_settings(t);
  const Json& p = t.config_schema["properties"];
  // Filling "text" removes its problem from the four and leaves the other three, so it is marked.
  // Filling "other" leaves all four in place, so it isn't.
  EXPECT_EQ(p["text"].value("x-required", false), true);
  for (const char* k : {"filled", "needed", "listed", "choice", "other", "number"})
    EXPECT_FALSE(p[k].contains("x-required")) << k;
  // The defaults once, then one probe each for "text" and "other"; the rest are never probed.
  EXPECT_EQ(count.calls, 3);
}

TEST(RequiredSettingProbe, DefaultsThatPassGetNoMarks) {
  NodeType t = typed("a.action.p", NodeKind::Action);
  t.config_schema = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
  t.default_config = Json::parse(R"({"text":""})");
  // Accepts everything, so the probe returns after the first call. The comparison with the saved
  // schema shows that nothing else was written either.
  t.check_fn = [](const Json&) { return std::vector<std::string>{}; };
  Json before = t.config_schema;
  probe_required_settings(t);
  EXPECT_EQ(t.config_schema, before);
}

// --- Examples ------------------------------------------------------------------------------

NodeType with_required(std::string_view id, NodeKind kind, std::vector<std::string> keys,
                       const char* extra = nullptr) {
  NodeType t = typed(id, kind);
  Json props = Json::object();
  for (const auto& k : keys) props[k] = {{"type", "string"}};
  t.config_schema = {{"type", "object"}, {"properties", props}, {"required", keys}};
  // update replaces a whole property and doesn't merge into it, so an entry in `extra` must repeat
  // "type" along with what it adds.
  if (extra) t.config_schema["properties"].update(Json::parse(extra));
  return t;
}

// The key must exist in the schema: operator[] on a const Json doesn't add a missing one, and
// reading it would be undefined. "(none)" stands for a setting without an example.
std::string example(const NodeType& t, const char* key) {
  const Json& p = t.config_schema["properties"][key];
  return p.contains("x-example") ? p["x-example"].get<std::string>() : "(none)";
}

TEST(TestExamples, ByServiceAndKey) {
  struct Case {
    const char* type;
    NodeKind kind;
    const char* key;
    const char* expected;
  };
  // The rows also pin down which rule wins. "to" is an email address for gmail and discord but a
  // phone number for whatsapp, both ".reply" and ".reply_comment" choose the reply text, and
  // "prompt" has an example for AI types but none for slack.
  const Case cases[] = {
      {"calendar.action.create_event", NodeKind::Action, "start", "2026-10-30 14:00"},
      {"calendar.action.create_event", NodeKind::Action, "title", "Team sync"},
      {"outlook.calendar.action.create_event", NodeKind::Action, "start", "2026-10-30 14:00"},
      {"outlook.calendar.action.create_event", NodeKind::Action, "title", "Team sync"},
      {"trello.action.create_card", NodeKind::Action, "board", "Roadmap"},
      {"trello.action.create_card", NodeKind::Action, "list", "To do"},
      {"trello.action.create_card", NodeKind::Action, "title", "Call the bank back"},
      {"trello.action.comment", NodeKind::Action, "text", "Hello from a Talvick test."},
      {"trello.action.comment", NodeKind::Action, "due", "(none)"},
      {"mail.action.reply", NodeKind::Action, "body", "Thanks, that works for me."},
      {"github.action.reply_comment", NodeKind::Action, "text", "Thanks, that works for me."},
      {"github.action.open_issue", NodeKind::Action, "title", "Example issue from a Talvick test"},
      {"github.action.open_issue", NodeKind::Action, "repo", "octocat/hello-world"},
      {"github.action.open_issue", NodeKind::Action, "labels", "bug"},
      {"notion.action.create_item", NodeKind::Action, "title", "Weekly review"},
      {"notion.action.create_item", NodeKind::Action, "properties", "Status: Done"},
      {"asana.action.create_task", NodeKind::Action, "due", "2026-10-30"},
      {"sheets.action.update_row", NodeKind::Action, "findColumn", "Email"},
      {"gmail.action.label", NodeKind::Action, "add", "Receipts"},
      {"gmail.action.send", NodeKind::Action, "body", "Hello from a Talvick test."},
      {"gmail.action.send", NodeKind::Action, "to", "sam.rivera@example.com"},
      {"gmail.action.send", NodeKind::Action, "subject", "(none)"},
      {"slack.action.post", NodeKind::Action, "start", "(none)"},
      {"slack.action.post", NodeKind::Action, "name", "Call the bank back"},
      {"local.clipboard.copy", NodeKind::Action, "text", "Copied by a Talvick test"},
      {"whatsapp.action.text", NodeKind::Action, "to", "+1 202 555 0143"},
      {"whatsapp.action.text", NodeKind::Action, "template", "hello_world"},
      {"whatsapp.action.text", NodeKind::Action, "title", "Call the bank back"},
      {"whatsapp.action.text", NodeKind::Action, "text", "Hello from a Talvick test."},
      {"whatsapp.action.text", NodeKind::Action, "start", "(none)"},
      {"ai.cloud", NodeKind::Ai, "prompt", "Summarize this in two sentences."},
      {"ai.classify", NodeKind::Ai, "prompt", "Is this urgent? Answer yes or no."},
      {"slack.action.post", NodeKind::Action, "prompt", "(none)"},
      {"discord.action.post", NodeKind::Action, "to", "sam.rivera@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.key);
    // The key is always listed as required, so "(none)" means that no example is known for it, not
    // that it was passed over as optional.
    NodeType t = with_required(c.type, c.kind, {c.key});
    add_test_examples(t);
    EXPECT_EQ(example(t, c.key), c.expected);
  }
}

TEST(TestExamples, GroupsMakeMembersRequired) {
  NodeType t = typed("discord.action.reply", NodeKind::Action);
  // There is no "required" list and no "x-required" mark, so "text" and "title" can get examples
  // only through their group. "color" is in no group and must stay bare.
  t.config_schema = Json::parse(R"({"type":"object","properties":{
      "text":{"type":"string"},"title":{"type":"string"},"color":{"type":"string"}}})");
  add_test_examples(t);
  const Json& p = t.config_schema["properties"];
  EXPECT_EQ(p["text"]["x-exampleGroup"], "message");
  EXPECT_EQ(p["title"]["x-exampleGroup"], "message");
  EXPECT_EQ(p["text"]["x-example"], "Thanks, that works for me.");  // a reply type
  EXPECT_EQ(p["title"]["x-example"], "Call the bank back");
  EXPECT_FALSE(p["color"].contains("x-example"));
  EXPECT_FALSE(p["color"].contains("x-exampleGroup"));
}

TEST(TestExamples, XRequiredCountsAsRequired) {
  NodeType t = typed("slack.action.post", NodeKind::Action);
  // The mark is written by hand here in place of the probe, so this checks the example pass alone.
  t.config_schema =
      Json::parse(R"({"type":"object","properties":{"text":{"type":"string","x-required":true}}})");
  add_test_examples(t);
  EXPECT_EQ(t.config_schema["properties"]["text"]["x-example"], "Hello from a Talvick test.");
}

TEST(TestExamples, SkipsOwnExamplesRemoteChoicesChoicesAndOtherKinds) {
  // All four settings are required and have keys with known examples, so each is skipped for its
  // own reason: an example already there, a format with remote choices, a fixed list, and
  // "x-choices".
  NodeType t =
      with_required("slack.action.post", NodeKind::Action, {"text", "name", "title", "body"},
                    R"({"text":{"type":"string","x-example":"Mine"},
          "name":{"type":"string","format":"slackChannel"},
          "title":{"type":"string","enum":["a"]},
          "body":{"type":"string","x-choices":{"source":"slack"}}})");
  add_test_examples(t);
  EXPECT_EQ(example(t, "text"), "Mine");
  EXPECT_EQ(example(t, "name"), "(none)");
  EXPECT_EQ(example(t, "title"), "(none)");
  EXPECT_EQ(example(t, "body"), "(none)");

  for (NodeKind kind : {NodeKind::Trigger, NodeKind::Logic, NodeKind::Approval, NodeKind::Note}) {
    // As an action this type would get both group marks and examples, so an unchanged schema shows
    // that the kind alone stops the pass.
    NodeType other = with_required("discord.action.reply", kind, {"text", "to"});
    Json before = other.config_schema;
    add_test_examples(other);
    EXPECT_EQ(other.config_schema, before);
  }
}

TEST(TestExamples, RunAfterTheProbeWithinTheSameBuild) {
  NodeType t = typed("slack.action.post", NodeKind::Action);
  t.config_schema = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
  t.default_config = Json::parse(R"({"text":""})");
  // The schema itself doesn't call "text" required; only this check insists on it. The example can
  // therefore appear only if the probe has already left its mark when the example pass reaches the
  // type.
  t.check_fn = [](const Json& s) {
    return s.value("text", "").empty() ? std::vector<std::string>{"Message is empty"}
                                       : std::vector<std::string>{};
  };
  auto r = finished({t});
  const Json& text = r.types[0].config_schema["properties"]["text"];
  EXPECT_EQ(text["x-required"], true);
  EXPECT_EQ(text["x-example"], "Hello from a Talvick test.");
}

}  // namespace
}  // namespace talvick::pipelines::registry
