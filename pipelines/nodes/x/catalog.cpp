// The X entries of the node catalog: the provider and account, the mention and posts triggers,
// and the post and reply actions, with what X charges for each.
#include "core/endpoints.h"
#include "pipelines/nodes/x/x.h"
#include "pipelines/registry/node_ops.h"
#include "pipelines/registry/schema.h"

namespace talvick::pipelines::nodes::x {

namespace {

using registry::text_property;
using registry::yes_no_property;

using registry::DataKind;
using registry::FieldKind;
using registry::NodeKind;
using registry::NodeType;
using registry::output_field;
using registry::Port;

// Assembles the X part of the node catalog as plain data plus a few small functions, making no
// request to X. Two helpers fill in what the triggers share and what the actions share; x_catalog
// then adds each entry's own settings, defaults, prices and checks. Entries refer to each other
// and to their settings by text ids, which nothing here compares, so a renamed id or key has to be
// changed everywhere it is used. Texts that contain an address are put together from the
// configured endpoints while the catalog is being built.
constexpr std::string_view kBilledBy = "X, from the credits in your X developer account";


// Both triggers use this one property. Its type is string, so their defaults are the texts "5" and
// "15" rather than numbers, and each must be one of the values listed here.
Json every_property() {
  return {{"type", "string"},
          {"title", "Check every"},
          {"description",
           "How often Talvick asks X, while it's running. A check that finds nothing is free; each "
           "post it reads is "
           "billed to your developer app."},
          {"enum", registry::text_list_value(registry::poll_interval_values())},
          {"enumLabels", registry::text_list_value(registry::poll_interval_labels())}};
}

// The joined string is a temporary, so it is interned before a view of it is returned; a plain
// view would point at freed memory. The address is read at this moment, and a later change of
// endpoints doesn't reach entries already built.
std::string_view console_note(std::string_view before, std::string_view after) {
  return registry::intern_text(std::string(before) + core::endpoints()->x_developer +
                               std::string(after));
}

// Both triggers promise this same set of fields. The names are used elsewhere as text: the
// readable time is tied to "date", and trigger_type's restriction names "fromOwner". The samples
// are shared too, so the posts trigger also shows "mention" as the example for change.
std::vector<registry::OutputField> post_fields() {
  return {
      output_field("postId", FieldKind::Text, "The post's ID", "1850000000000000001"),
      output_field("text", FieldKind::LongText, "What the post says", "Shipping v2 today!"),
      output_field("from", FieldKind::Text, "The writer's account ID", "12345678"),
      output_field("fromUsername", FieldKind::Text, "The writer's @name", "zir_codes"),
      output_field("fromName", FieldKind::Text, "The writer's display name", "Zir Ruru"),
      output_field("conversationId", FieldKind::Text, "The thread it's in", "1850000000000000001"),
      output_field("date", FieldKind::Time, "When it was posted (ms since 1970)", "1793100600000"),
      registry::readable_when_field("When it was posted, easy to read", "date"),
      output_field("url", FieldKind::Link, "Opens the post on X",
                   registry::intern_text(core::endpoints()->x_web +
                                         "/zir_codes/status/1850000000000000001")),
      output_field("fromOwner", FieldKind::YesNo, "Your own account posted it", "false"),
      output_field("service", FieldKind::Text, "Where it came from", "x"),
      output_field("change", FieldKind::Text, "Why it came: mention or post", "mention")};
}

// The sample address is interned because it is joined at run time, unlike the literals around it.
std::vector<registry::OutputField> posted_fields() {
  return {
      output_field("posted", FieldKind::Object, "The post: postId, url, text, price",
                   registry::intern_text("url: " + core::endpoints()->x_web + "/i/web/sta\u2026")),
      output_field("input", FieldKind::Text, "What it got, when that wasn't fields", "…", true)};
}

// Returns an entry that still lacks its settings, defaults, prices and suggestions, which the
// caller has to add. The texts are kept as views, in the entry and in its run function, so pass
// literals or interned text and never a string that ends with the call.
NodeType trigger_type(std::string_view type_id, std::string_view name, std::string_view summary,
                      std::string_view description, std::string_view change,
                      std::string_view sample_text) {
  NodeType t = registry::new_node_type(type_id, name, NodeKind::Trigger);
  t.description = description;
  t.category = "x";
  t.icon = "at";
  t.summary = summary;
  t.inputs = {Port{"account", "X", DataKind::Account}};
  t.outputs = {Port{"out", "The post", DataKind::Message}};
  t.scopes = {"tweet.read", "users.read"};
  t.testable = registry::Testable{registry::Testable::Kind::Example, {}};
  t.output_fields = post_fields();
  // "fromOwner" has to stay the name of a field in post_fields, since the restriction refers to it
  // by that text.
  t.restricted = {
      registry::Restriction{registry::RestrictedMark::OthersMessages, std::nullopt, "fromOwner"}};
  // The interval is worked out from the settings passed in on each call, so one entry serves
  // pipelines that check at different rates.
  t.check_schedule = registry::CheckSchedule{
      [](const Json& settings) { return registry::read_every_minutes_of("social", settings); },
      true,
      false,
      {}};
  // The trigger doesn't ask X for anything when it runs. With null input it makes a sample post
  // dated at the context's time; any other input is handed on unchanged as the found post.
  // Settings are ignored, so the sample appears even when its text doesn't contain what the user
  // asked for.
  t.run_fn = [change, sample_text](const registry::StepContext& context, const Json&,
                                   const Json& input) -> registry::StepOutcome {
    if (input.is_null())
      return registry::StepOutput{x_sample_item(context.now_ms, change, sample_text), {}};
    return registry::StepOutput{input, {}};
  };
  return t;
}

// Supplies the parts common to posting and replying. The caller still has to set the schema,
// defaults, run function and check before adding the entry to the list.
NodeType action_type(std::string_view type_id, std::string_view name, std::string_view icon,
                     std::string_view description, std::vector<std::string_view> keywords) {
  NodeType t = registry::new_node_type(type_id, name, NodeKind::Action);
  t.description = description;
  t.category = "x";
  t.icon = icon;
  // The placeholder names a setting, so every action built here needs a "text" property in its
  // schema.
  t.summary = "{text}";
  t.inputs = {Port{"in", "Input", DataKind::Any}};
  t.outputs = {Port{"out", "Done", DataKind::Any}};
  t.suggest_next = {"local.notify.desktop"};
  t.keywords = std::move(keywords);
  t.scopes = {"tweet.write"};
  t.testable = registry::Testable{registry::Testable::Kind::Describes, {}};
  t.output_fields = posted_fields();
  t.passes_on = true;
  // The same two prices are written out again in both actions' descriptions, so change them
  // together. The example in the note follows from the second price: 50 posts at $0.200 each come
  // to $10.
  t.cost = registry::Cost{
      {{"Each post", "$0.015"}, {"A post with a link in it", "$0.200"}},
      kBilledBy,
      console_note("The question before each post shows its price. X counts anything that looks "
                   "like a web address "
                   "as a link, so 50 posts with links cost $10. X shows your balance at ",
                   ".")};
  return t;
}

}  // namespace

// The list runs from provider and account through the triggers to the actions. Each later entry is
// built in its own block, so the names t, schema and defaults can be used again, and a value that
// has been moved from can't be picked up by the next entry.
std::vector<NodeType> x_catalog() {
  std::vector<NodeType> types;
  types.push_back(registry::provider_entry(
      registry::LinkEntry{"x.provider",
                          "X (Twitter)",
                          "Groups your X accounts. X charges per request, from your own developer "
                          "account's credits. Add an account after it.",
                          "x",
                          "x",
                          {"x", "twitter", "tweet", "post", "mention"},
                          {"x.account"}},
      "at"));
  // The port matches the account input that trigger_type gives each trigger, and the suggested ids
  // must stay equal to the two trigger ids used below.
  types.push_back(registry::account_entry(
      registry::LinkEntry{"x.account",
                          "X account",
                          "One X account, signed in through your own X developer app (its credits "
                          "pay for what the steps do). Add a "
                          "trigger after it.",
                          "x",
                          "x",
                          {"login", "twitter", "x"},
                          {"x.trigger.mention", "x.trigger.posts"}},
      Port{"account", "X", DataKind::Account}));
  {
    NodeType t = trigger_type("x.trigger.mention", "New mention (X)", "{contains}",
                              "Starts the pipeline when someone mentions your X account. Talvick "
                              "checks every few minutes; your own posts "
                              "and anything from before it's switched on don't count. X charges "
                              "for each mention found (Test this node "
                              "uses a sample, for free).",
                              "mention", "@you can you share the slides?");
    // A reply fits straight after this trigger, because the reply step with an empty "to" answers
    // the post from the step before it.
    t.suggest_next = {"ai.classify", "x.action.reply", "local.notify.desktop", "logic.if"};
    t.keywords = {"x", "twitter", "mention", "tweet", "reply", "trigger"};
    // Only "every" is required. An empty "contains" has a meaning of its own, every post, so it is
    // neither required nor checked. A new property has to be added to "order" and to the defaults
    // as well.
    t.config_schema = {
        {"type", "object"},
        {"properties",
         {{"contains",
           text_property("Only posts containing",
                         "Text the post must have, in any case. Empty for every post.", 200)},
          {"every", every_property()},
          {"privateText", yes_no_property("Keep post text out of run history")}}},
        {"required", {"every"}},
        {"order", {"contains", "every", "privateText"}}};
    t.default_config = {{"contains", ""}, {"every", "5"}, {"privateText", false}};
    // The charges add up per mention and per person. Two mentions by one person on the same day
    // cost 2 x $0.001 plus $0.010, or $0.012, and a third that day adds only $0.001.
    t.cost = registry::Cost{
        {{"Each new mention found", "$0.001"},
         {"Each person in them (once a day each)", "$0.010"},
         {"Who you are, once when switched on", "$0.010"},
         {"A check that finds nothing", "free"}},
        kBilledBy,
        console_note("X shows your balance and spend at ",
                     ". When the credits run out, X refuses requests until you add more "
                     "(auto-recharge is optional).")};
    types.push_back(std::move(t));
  }
  {
    NodeType t = trigger_type(
        "x.trigger.posts", "New post from an account (X)", "{username}",
        "Starts the pipeline when an X account you choose posts. Replies and reposts are left out "
        "unless you include "
        "them. X charges for each post found (Test this node uses a sample, for free).",
        "post", "We're launching something new today.");
    t.suggest_next = {"ai.summarize", "local.notify.desktop", "logic.if"};
    t.keywords = {"x", "twitter", "tweets", "posts", "follow", "account", "trigger"};
    // "username" is left out of "required" although the trigger needs it: the default is empty,
    // and check_fn below is what tells the user to fill it in.
    t.config_schema = {
        {"type", "object"},
        {"properties",
         {{"username", text_property("Whose posts", "A username, such as @nasa.", 50)},
          {"contains",
           text_property("Only posts containing",
                         "Text the post must have, in any case. Empty for every post.", 200)},
          {"noReplies", yes_no_property("Leave out their replies")},
          {"noReposts", yes_no_property("Leave out their reposts")},
          {"every", every_property()}}},
        {"required", {"every"}},
        {"order", {"username", "contains", "noReplies", "noReposts", "every"}}};
    // Replies and reposts are left out from the start, so a new trigger counts only the account's
    // own new posts until the user turns these off.
    t.default_config = {{"username", ""},
                        {"contains", ""},
                        {"noReplies", true},
                        {"noReposts", true},
                        {"every", "15"}};
    // The monthly example uses the first price: 20 posts a day over 30 days is 600 posts, and 600
    // x $0.005 is $3.
    t.cost = registry::Cost{
        {{"Each new post found", "$0.005"},
         {"Your own posts", "$0.001 each"},
         {"Finding the account, once", "$0.010"},
         {"A check that finds nothing", "free"}},
        kBilledBy,
        console_note("An account that posts 20 times a day costs about $3 a month. X shows your "
                     "balance and spend at ",
                     ".")};
    // Pairs the setting's key with the title shown to the user. Keep the title the same as in the
    // schema, so the problem names the field the user sees.
    t.check_fn = [](const Json& settings) {
      static constexpr registry::SettingPair pairs[] = {{"username", "Whose posts"}};
      return registry::empty_setting_problems(settings, pairs);
    };
    types.push_back(std::move(t));
  }
  {
    NodeType t = action_type("x.action.post", "Post (X)", "send",
                             "Posts on your X account. Use {{field}} to fill in data from earlier "
                             "steps. It asks you first unless you turn "
                             "that off. X charges $0.015 a post, or $0.20 when it has a link. "
                             "Don't post the same thing from several "
                             "accounts, or @mention people who didn't ask (X's automation rules).",
                             {"x", "twitter", "tweet", "post", "publish", "share"});
    // The 280 limit appears here only as help text, and it isn't a plain character count: two
    // links and ten emoji count as 2 x 23 + 10 x 2 = 66, whatever the links' real length. Fields
    // are filled in later, so the typed text doesn't show the final length either.
    Json schema = {{"type", "object"},
                   {"properties",
                    {{"text", text_property("Post",
                                            "Up to 280 characters as X counts them: a link is 23, "
                                            "an emoji 2. A post with a link "
                                            "costs more. Fields are filled in.",
                                            2000, true)}}},
                   {"order", {"text"}}};
    Json defaults = {{"text", ""}};
    // Adds its settings to the schema and the defaults together, which keeps their keys in step.
    // This and the retries call must come before the two moves below, which empty both values.
    registry::add_confirm_practice_settings(schema, defaults, "Ask me first",
                                            "Practice mode: post nothing (free)");
    registry::add_retries_setting(schema, defaults, 0);
    t.config_schema = std::move(schema);
    t.default_config = std::move(defaults);
    t.run_fn = x_post_run;
    t.check_fn = [](const Json& settings) {
      static constexpr registry::SettingPair pairs[] = {{"text", "Post"}};
      return registry::empty_setting_problems(settings, pairs);
    };
    types.push_back(std::move(t));
  }
  {
    NodeType t =
        action_type("x.action.reply", "Reply (X)", "reply",
                    "Replies on X to a post, such as after New mention. It always asks you first, "
                    "and replies to each post only "
                    "once: X's automation rules allow one reply to someone who engaged first, and "
                    "AI-written replies need a "
                    "person to OK each one. X charges $0.015 a reply, or $0.20 with a link.",
                    {"x", "twitter", "reply", "answer", "mention"});
    // Practice is written by hand here instead of coming from the helper that the post action
    // uses, because that helper would also add a switch for asking first, and a reply offers no
    // way to turn the question off.
    Json schema = {{"type", "object"},
                   {"properties",
                    {{"text", text_property("Reply",
                                            "Up to 280 characters as X counts them: a link is 23, "
                                            "an emoji 2. A reply with a link "
                                            "costs more. Fields are filled in.",
                                            2000, true)},
                     {"to", text_property("Reply to post (advanced)",
                                          "A post's ID (the number at the end of its link). Empty: "
                                          "the post from the step before, "
                                          "such as a mention.",
                                          40)},
                     {"practice", yes_no_property("Practice mode: post nothing (free)")}}},
                   {"order", {"text", "to", "practice"}}};
    Json defaults = {{"text", ""}, {"to", ""}, {"practice", false}};
    registry::add_retries_setting(schema, defaults, 0);
    t.config_schema = std::move(schema);
    t.default_config = std::move(defaults);
    t.run_fn = x_reply_run;
    // Only the text is checked. An empty "to" is a valid choice, so reporting it would flag the
    // usual setup after a mention.
    t.check_fn = [](const Json& settings) {
      static constexpr registry::SettingPair pairs[] = {{"text", "Reply"}};
      return registry::empty_setting_problems(settings, pairs);
    };
    types.push_back(std::move(t));
  }
  return types;
}

}  // namespace talvick::pipelines::nodes::x
