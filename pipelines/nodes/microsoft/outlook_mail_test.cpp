// The Outlook mail pieces and the new-email trigger on a test host whose account answers as
// Graph does.
#include "pipelines/nodes/microsoft/outlook_mail.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "pipelines/nodes/microsoft/outlook_test_support.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::nodes::microsoft {
namespace {

using core::Json;
using testing::GraphHost;
using testing::kGraph;

// Each typed name runs against a fresh host, and the request count is checked with the result,
// because the order of the look-ups matters as much as the reference found. A well-known name must
// cost no request, a top-level hit one, and a hit inside Inbox or a name found nowhere two.
TEST(OutlookFolders, WellKnownNamesThenTopLevelThenInsideInbox) {
  struct Case {
    std::string typed;
    std::string top;    // the id the top-level lookup finds, "" none, "401" a failure
    std::string inbox;  // the same for the lookup inside Inbox
    std::string want;   // the folder reference, or the failure's message
    std::size_t requests;
  };
  // "Archive" gives the well-known reference although a top-level folder of that name has an id,
  // so a well-known name wins over the look-up. "Receipts" found in both places takes the
  // top-level id. A 401 at the top level ends the search after one request rather than falling
  // through to Inbox. The "Dots" id reads ".." once percent-decoded and is passed over as if
  // nothing had been found, so the second request still goes out.
  const Case cases[] = {
      {"Sent Items", "", "", "sentitems", 0},
      {" INBOX ", "", "", "inbox", 0},
      {"", "", "", "inbox", 0},
      {"Junk Email", "", "", "junkemail", 0},
      {"spam", "", "", "junkemail", 0},
      {"Deleted", "", "", "deleteditems", 0},
      {"Archive", "user-archive", "", "archive", 0},
      {"Receipts", "f-top", "f-in", "f-top", 1},
      {"Receipts", "", "f-in", "f-in", 2},
      {" Work/Clients ", "", "", "There's no Outlook folder called \u201cWork/Clients\u201d.", 2},
      {"Receipts", "401", "f-in", "expired", 1},
      {"Dots", "%2e%2E", "", "There's no Outlook folder called \u201cDots\u201d.", 2},
      {"Receipts", "", "401", "expired", 2},
  };
  for (const auto& c : cases) {
    GraphHost g;
    // The id is captured by value because the handler is kept in the routes and called after this
    // lambda's parameter is gone.
    auto route = [](std::string id) -> GraphHost::Handler {
      return [id](const engine::ApiRequest&) -> engine::ApiResult {
        if (id == "401") return std::unexpected(engine::ApiError::plain("expired", 401));
        Json value = Json::array();
        if (!id.empty()) value.push_back({{"id", id}, {"displayName", "x"}});
        return GraphHost::ok({{"value", value}});
      };
    };
    g.routes["GET /me/mailFolders"] = route(c.top);
    g.routes["GET /me/mailFolders/inbox/childFolders"] = route(c.inbox);
    auto got = resolve_outlook_folder(*g.host, "m1", c.typed);
    EXPECT_EQ(got ? *got : got.error().message, c.want) << c.typed;
    EXPECT_EQ(g.sent.size(), c.requests) << c.typed;
    // A folder found nowhere carries status 404, which sets it apart from a failed request, whose
    // own error is handed on.
    if (!got && c.want.starts_with("There's")) {
      EXPECT_EQ(got.error().status, 404);
    }
  }
  // The apostrophe in the name must be doubled, since a single quote ends an OData string literal
  // and the filter would otherwise stop after "Ann".
  GraphHost quoted;
  quoted.answer("GET /me/mailFolders", {{"value", {{{"id", "q1"}}}}});
  ASSERT_EQ(resolve_outlook_folder(*quoted.host, "m1", "Ann's mail").value_or(""), "q1");
  EXPECT_EQ(quoted.sent.at(0).query,
            (engine::Pairs{{"$filter", "displayName eq 'Ann''s mail'"}, {"$select", "id,displayName"}}));
}

TEST(OutlookMessages, IdsLinksAndRecipients) {
  const Json outlook{{"id", "AAMk+a/b="}, {"service", "outlook"}};
  struct IdCase {
    Json input;
    bool ok;
  };
  // The service must match in exact case, and a null or empty id counts as no email, as does an
  // input that isn't an object.
  const IdCase ids[] = {
      {outlook, true},
      {{{"id", "AAMk"}, {"service", "gmail"}}, false},
      {{{"id", "AAMk"}, {"service", "Outlook"}}, false},
      {{{"id", nullptr}, {"service", "outlook"}}, false},
      {{{"id", ""}, {"service", "outlook"}}, false},
      {nullptr, false},
  };
  for (const auto& c : ids) {
    auto got = outlook_message_id(c.input);
    EXPECT_EQ(got.has_value(), c.ok) << c.input.dump();
    if (!got) {
      EXPECT_EQ(got.error().message, kNoOutlookEmail);
      // Running the step again on the same input can't turn up an email, so the error must not ask
      // for a retry.
      EXPECT_FALSE(got.error().retryable);
    }
  }

  struct LinkCase {
    std::string link;
    bool shown;
  };
  // The message id is "AAMk+a/b=". The first link holds it percent-encoded and the next two in the
  // URL-safe alphabet as "AAMk-a_b=", and all three must match whatever the case of the
  // parameter's name. A different ItemID ahead of the right one refuses the link, as do plain
  // http, another host and a missing ItemID.
  const LinkCase links[] = {
      {"https://outlook.office.com/owa/?ItemID=AAMk%2Ba%2Fb%3D&exvsurl=1", true},
      {"https://outlook.office365.com/owa/?itemid=AAMk-a_b%3D", true},
      {"https://outlook.live.com/mail/?ITEMID=AAMk-a_b=", true},
      {"https://outlook.evil.example/owa/?ItemID=AAMk%2Ba%2Fb%3D", false},
      {"https://outlook.office.com/owa/", false},
      {"https://outlook.office.com/owa/?ItemID=other&ItemID=AAMk%2Ba%2Fb%3D", false},
      {"http://outlook.office.com/owa/?ItemID=AAMk%2Ba%2Fb%3D", false},
  };
  for (const auto& c : links) {
    Json in = outlook;
    in["link"] = c.link;
    EXPECT_EQ(outlook_message_link(in).has_value(), c.shown) << c.link;
  }
  // The link is the one accepted first above, so only the service can be what refuses it.
  Json gmail = outlook;
  gmail["service"] = "gmail";
  gmail["link"] = links[0].link;
  EXPECT_FALSE(outlook_message_link(gmail));

  // Graph gets the bare addresses: the display name "Bo Example" is dropped. An empty list must
  // still give an array, not null.
  EXPECT_EQ(graph_recipients("Bo Example <bo@example.org>, carl@example.net"),
            Json::parse(R"([{"emailAddress":{"address":"bo@example.org"}},{"emailAddress":{"address":"carl@example.net"}}])"));
  EXPECT_EQ(graph_recipients(""), Json::array());
  EXPECT_EQ(email_thread_id({{"threadId", "c1"}}), "c1");
  // A threadId that isn't a string reads as empty instead of throwing.
  EXPECT_EQ(email_thread_id({{"threadId", 3}}), "");
}

// Builds the nested shape Graph uses for a person, so the same helper serves for from,
// toRecipients and ccRecipients.
Json recipient(const std::string& name, const std::string& address) {
  return {{"emailAddress", {{"name", name}, {"address", address}}}};
}

TEST(OutlookRecord, FromAGraphMessage) {
  const Json message{
      {"id", "m1"},
      {"conversationId", "c1"},
      {"subject", "Invoice"},
      {"from", recipient("Bo Example", "bo@example.org")},
      {"toRecipients", {recipient("", ""), recipient("ann@example.com", "ann@example.com"), recipient("Carl", "")}},
      {"receivedDateTime", "2026-10-27T11:30:00Z"},
      {"bodyPreview", "Hi"},
      {"body", {{"contentType", "HTML"}, {"content", "<p>Hello <b>there</b></p>"}}},
      {"flag", {{"flagStatus", "complete"}}},
      {"hasAttachments", true},
      {"categories", {"Red"}},
      {"webLink", "https://outlook.office.com/owa/?ItemID=m1"},
      {"parentFolderId", "inbox-id"},
  };
  const Json r = outlook_email_record(message, "ann@example.com");
  EXPECT_EQ(r["from"], "Bo Example <bo@example.org>");
  EXPECT_EQ(r["fromName"], "Bo Example");
  EXPECT_EQ(r["fromAddress"], "bo@example.org");
  // The recipient with neither name nor address is left out, the one whose name equals its address
  // is written once, and the one without an address keeps its name.
  EXPECT_EQ(r["to"], "ann@example.com, Carl");
  EXPECT_EQ(r["receivedAt"], 1793100600000);
  EXPECT_EQ(r["text"], "Hello there");
  EXPECT_EQ(r["unread"], false);  // isRead missing
  // The flag status here is "complete", and a completed flag no longer counts as flagged or
  // starred; only "flagged" does, as the second record below shows.
  EXPECT_EQ(r["flagged"], false);
  EXPECT_EQ(r["starred"], false);
  EXPECT_EQ(r["labels"], Json{"Red"});
  EXPECT_EQ(r["service"], "outlook");
  EXPECT_EQ(r["account"], "ann@example.com");
  EXPECT_EQ(r["folderId"], "inbox-id");
  // Pins the number of members, so adding or removing one in the record has to be matched here.
  EXPECT_EQ(r.size(), 27u);

  struct TextCase {
    std::string body;
    std::string want;
  };
  const std::string wide(20000, 'a');
  std::string umlauts;
  for (int i = 0; i < 20000; ++i) umlauts += "\u00e4";
  // The limit of 20,000 counts characters, not bytes: the umlaut text takes 40,000 bytes in UTF-8
  // and passes whole, while 20,001 letters are cut to the first 20,000 and the note is added after
  // them.
  const TextCase texts[] = {
      {wide, wide},
      {wide + "b", wide + "\n[\u2026 cut: the message is longer]"},
      {umlauts, umlauts},
  };
  for (const auto& c : texts) {
    Json m{{"body", {{"contentType", "text"}, {"content", c.body}}}};
    EXPECT_EQ(outlook_email_record(m, "")["text"], c.want) << c.body.size();
  }
  // A time without a zone can't be placed exactly, so receivedAt falls to 0 while date keeps the
  // text as Graph sent it.
  Json local = message;
  local["receivedDateTime"] = "2026-10-27T11:30:00";
  local["isRead"] = false;
  local["flag"]["flagStatus"] = "flagged";
  const Json r2 = outlook_email_record(local, "");
  EXPECT_EQ(r2["receivedAt"], 0);
  EXPECT_EQ(r2["date"], "2026-10-27T11:30:00");
  EXPECT_EQ(r2["unread"], true);
  EXPECT_EQ(r2["starred"], true);
  // A message that isn't even an object still gives a record with empty members.
  EXPECT_EQ(outlook_email_record(Json::array(), "")["subject"], "");
}

TEST(OutlookRecord, Filters) {
  const Json record = outlook_email_record(
      {{"from", recipient("Bo", "bo@example.org")},
       {"subject", "Your INVOICE is ready"},
       {"toRecipients", {recipient("", "help@example.com")}},
       {"hasAttachments", false},
       {"isRead", false}},
      "ann@example.com");
  struct Case {
    Json settings;
    bool passes;
  };
  // Typed text is trimmed and compared without regard to case, so "  Invoice " finds "Your INVOICE
  // is ready", and part of an address is enough for the sender. The text "true" doesn't switch the
  // attachment filter on; only the boolean does, which is why this record without attachments
  // passes that case.
  const Case cases[] = {
      {Json::object(), true},
      {{{"subject", "  Invoice "}}, true},
      {{{"subject", "receipt"}}, false},
      {{{"from", "@example.org"}}, true},
      {{{"ignore", "bo@example.org"}}, false},
      {{{"hasAttachment", true}}, false},
      {{{"hasAttachment", "true"}}, true},
      {{{"unreadOnly", true}}, true},
      {{{"sentTo", " HELP@example.com "}}, true},
      {{{"sentTo", "other@example.com"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(outlook_email_matches(c.settings, record), c.passes) << c.settings.dump();
}

TEST(OutlookRecord, OwnAddress) {
  struct Case {
    Json me;
    std::string want;
  };
  // Only a null mail falls back to userPrincipalName. An empty mail stays empty, and an answer
  // with neither member gives an empty address rather than a failure, which "(failed)" would
  // reveal.
  const Case cases[] = {
      {{{"mail", "ann@example.com"}, {"userPrincipalName", "ann@corp"}}, "ann@example.com"},
      {{{"mail", nullptr}, {"userPrincipalName", "ann@corp"}}, "ann@corp"},
      {{{"mail", ""}, {"userPrincipalName", "ann@corp"}}, ""},
      {Json::object(), ""},
  };
  for (const auto& c : cases) {
    GraphHost g;
    g.answer("GET /me", c.me);
    EXPECT_EQ(outlook_own_address(*g.host, "m1").value_or("(failed)"), c.want) << c.me.dump();
    EXPECT_EQ(g.sent.at(0).query, (engine::Pairs{{"$select", "mail,userPrincipalName"}}));
  }
}

// ---------------------------------------------------------------------------------------------
// The new-email trigger

constexpr std::int64_t kFirst = 1'793'100'000'000;
// Five minutes after the first check, so mail stamped around kSecond is new to a poller that first
// ran at kFirst.
constexpr std::int64_t kSecond = kFirst + 300'000;

// An unread message with the members the poller needs to accept it; tests add or erase members to
// make the exceptions.
Json mail(const std::string& id, std::int64_t received, std::string subject = "Hello") {
  return {{"id", id},
          {"subject", std::move(subject)},
          {"from", recipient("Bo", "bo@example.org")},
          {"receivedDateTime", core::rfc3339_ms(received)},
          {"isRead", false}};
}

// The delta handler captures this object's address, so a Mailbox must stay where it was built and
// not be copied or moved.
struct Mailbox : GraphHost {
  // The pages the next delta walk reads; each walk ends with the delta link "d{n}".
  std::vector<Json> next_items;
  int walks = 0;
  // Fails only requests that carry a delta token, meaning walks from a stored link. A fresh walk
  // still succeeds, which lets one check see the link fail and then recover.
  std::optional<engine::ApiError> delta_failure;
  Mailbox() {
    answer("GET /me", {{"mail", "ann@example.com"}});
    auto delta = [this](const engine::ApiRequest& r) -> engine::ApiResult {
      if (delta_failure && r.path.find("deltatoken") != std::string::npos) return std::unexpected(*delta_failure);
      Json page{{"value", next_items}, {"@odata.deltaLink", kGraph + "/me/mailFolders/inbox/messages/delta?$deltatoken=d" + std::to_string(++walks)}};
      // Emptied once listed, so a test has to fill the list again before each check that should
      // see mail.
      next_items.clear();
      return ok(page);
    };
    routes["GET /me/mailFolders/inbox/messages/delta"] = delta;
  }
  // Pollers made here share the host and with it the stored memory; the trigger key "w1/n1" and
  // the account "m1" make up the key that memory() reads.
  OutlookPoller poller(Json settings = {{"folder", "Inbox"}, {"every", "5"}}) {
    return OutlookPoller(settings, "w1/n1", std::string("m1"), host);
  }
  std::vector<std::string> ids(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["id"]);
    return out;
  }
  // Throws if nothing is stored yet, so call it only after a check that succeeded.
  registry::SeenMemory memory() {
    return registry::seen_ids_from_memory(host->cursors().at("outlook/w1/n1/m1")).value();
  }
};

TEST(OutlookNewEmail, FirstCheckNotesThePositionThenHandsOnNewMailOldestFirst) {
  Mailbox box;
  auto p = box.poller();
  box.next_items = {mail("old", kFirst - 700'000)};
  auto first = p.check(kFirst);
  ASSERT_TRUE(first) << first.error();
  // The page did list "old", but the first check only records where to go on from and hands
  // nothing over; otherwise switching a trigger on would run it for mail already there.
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(box.memory().link, kGraph + "/me/mailFolders/inbox/messages/delta?$deltatoken=d1");
  EXPECT_EQ(box.memory().at, kFirst);
  // The first walk asks for created mail received from the check on, text bodies, 50 a page.
  const auto& start = box.sent.at(0);
  EXPECT_EQ(start.path, kGraph +
                            "/me/mailFolders/inbox/messages/delta?changeType=created&$select=" +
                            std::string(kMessageSelect) +
                            "&$filter=receivedDateTime%20ge%20" + core::rfc3339_ms(kFirst));
  EXPECT_EQ(start.headers, (engine::Pairs{{"Prefer", std::string(kCheckPrefer)}}));
  // The header comparison above uses the constant itself and would follow any edit to it; the
  // length catches a change to the text.
  EXPECT_EQ(std::string(kCheckPrefer).size(), 54u);

  Json removed = mail("gone", kSecond);
  removed["@removed"] = {{"reason", "deleted"}};
  Json draft = mail("draft", kSecond);
  draft["isDraft"] = true;
  Json no_subject = mail("nosubject", kSecond);
  no_subject.erase("subject");
  // The list is out of order and names "b" twice, so sorting and removal of duplicates are both
  // tested. "moved-recently" was received 300,000 ms before the first check and passes, while
  // "moved-late", at 700,000 ms before it, falls outside the window of 600,000 ms.
  box.next_items = {mail("b", kSecond - 10), mail("a", kSecond - 20), removed, draft, no_subject,
                    mail("moved-late", kFirst - 700'000), mail("moved-recently", kFirst - 300'000),
                    mail("b", kSecond - 10)};
  auto second = p.check(kSecond);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(box.ids(*second), (std::vector<std::string>{"moved-recently", "a", "b"}));
  EXPECT_EQ(second->front()["account"], "ann@example.com");
  EXPECT_EQ(box.sent.at(1).path, kGraph + "/me/mailFolders/inbox/messages/delta?$deltatoken=d1");
  // Entries that were skipped are not remembered as seen; only the ids handed on are, in the same
  // order.
  EXPECT_EQ(box.memory().seen, (std::vector<std::string>{"moved-recently", "a", "b"}));
  // The own address was asked once for the poller's life.
  int own = 0;
  for (const auto& r : box.requests()) own += r == "GET /me";
  EXPECT_EQ(own, 1);
}

TEST(OutlookNewEmail, ManyAtOnceFiltersAndSeenIds) {
  Mailbox box;
  auto p = box.poller({{"folder", "inbox"}, {"subject", "keep"}, {"every", "5"}});
  ASSERT_TRUE(p.check(kFirst));
  // m0 is the oldest and m29 the newest, so the cap of 25 keeps m5 to m29. The subject filter then
  // drops m29 and leaves 24: the cap comes before the filter.
  for (int i = 0; i < 30; ++i) box.next_items.push_back(mail("m" + std::to_string(i), kSecond + i, i == 29 ? "drop" : "keep"));
  auto got = p.check(kSecond);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 24u);  // the newest 25, less the one the subject filter drops
  EXPECT_EQ(got->front()["id"], "m5");
  EXPECT_EQ(box.memory().seen.size(), 25u);  // the dropped one stays seen; the five oldest are not
  // Listed again: nothing new.
  box.next_items = {mail("m29", kSecond + 29, "keep"), mail("m10", kSecond + 10, "keep")};
  // m29 now has a subject that would pass the filter, so only its remembered id can hold it back.
  auto again = p.check(kSecond + 60'000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(OutlookNewEmail, ExpiredPositionsFailuresAndAnotherFolder) {
  Mailbox box;
  auto p = box.poller();
  box.next_items = {};
  ASSERT_TRUE(p.check(kFirst));
  box.next_items = {mail("a", kFirst + 10)};
  // This check at kFirst + 60,000 becomes the last successful one, from which the fresh walk below
  // is measured.
  ASSERT_EQ(p.check(kFirst + 60'000)->size(), 1u);

  // The delta link expired: a fresh walk from ten minutes before the last check; seen ids stay.
  engine::ApiError gone = engine::ApiError::plain("gone", 400);
  gone.body = {{"error", {{"code", "SyncStateNotFound"}}}};
  box.delta_failure = gone;
  box.next_items = {mail("a", kFirst + 10), mail("c", kFirst + 70'000)};
  auto resynced = p.check(kFirst + 120'000);
  ASSERT_TRUE(resynced) << resynced.error();
  // The fresh walk lists "a" again, and only the seen ids kept across the restart stop it from
  // being handed on twice.
  EXPECT_EQ(box.ids(*resynced), (std::vector<std::string>{"c"}));
  // The walk starts at kFirst + 60,000 - 600,000, which is 540,000 ms before kFirst; measured from
  // the current check it would start a minute later and could miss mail.
  EXPECT_NE(box.sent.back().path.find("ge%20" + core::rfc3339_ms(kFirst + 60'000 - 600'000)), std::string::npos);
  box.delta_failure.reset();

  // Any other failure leaves the memory as it was and reports the service's message.
  const std::string before = box.host->cursors().at("outlook/w1/n1/m1");
  box.routes["GET /me/mailFolders/inbox/messages/delta"] = [](const engine::ApiRequest&) -> engine::ApiResult {
    return std::unexpected(engine::ApiError::plain("Graph is down", 503));
  };
  auto down = p.check(kFirst + 180'000);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "Graph is down");
  EXPECT_EQ(box.host->cursors().at("outlook/w1/n1/m1"), before);

  // A poller of another folder doesn't walk the stored link of the inbox.
  GraphHost::Handler folder_delta = [](const engine::ApiRequest&) {
    return GraphHost::ok({{"value", Json::array()}, {"@odata.deltaLink", kGraph + "/me/mailFolders/archive/messages/delta?$deltatoken=x"}});
  };
  box.routes["GET /me/mailFolders/archive/messages/delta"] = folder_delta;
  const std::size_t sent_before = box.sent.size();
  // The trigger key and account are the same as before, so this poller finds the inbox's memory
  // and has to notice that its link belongs to another folder.
  auto archive = OutlookPoller({{"folder", "Archive"}, {"every", "5"}}, "w1/n1", std::string("m1"), box.host);
  ASSERT_TRUE(archive.check(kFirst + 240'000));
  EXPECT_NE(box.sent.at(sent_before).path.find("/me/mailFolders/archive/messages/delta?changeType=created"), std::string::npos);

  OutlookPoller none({}, "w1/n2", std::nullopt, box.host);
  EXPECT_EQ(none.check(kFirst).error(), kNoMicrosoftAccount);
}

TEST(OutlookNewEmail, TheAutoReplyWatchPassesOnlyMailToItsAddress) {
  Mailbox box;
  // The address is typed with spaces and capitals, and must still match the plain lower-case
  // recipients below.
  const Json watch = auto_reply::auto_reply_watch_settings(true, {{"address", " Help@Example.com "}, {"every", "5"}});
  OutlookPoller p(watch, "w1/n1", std::string("m1"), box.host);
  ASSERT_TRUE(p.check(kFirst));
  Json to_help = mail("help", kSecond);
  to_help["toRecipients"] = {recipient("", "help@example.com")};
  Json cc_help = mail("cc", kSecond);
  cc_help["ccRecipients"] = {recipient("Help", "help@example.com")};
  // "other" has no recipients at all and is dropped, while a copy to the address counts as much as
  // mail sent directly to it.
  box.next_items = {mail("other", kSecond), to_help, cc_help};
  auto got = p.check(kSecond);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(box.ids(*got), (std::vector<std::string>{"help", "cc"}));
  const auto m = outlook_auto_reply_mailbox();
  EXPECT_TRUE(m.is_outlook);
  // The host is an Outlook one, but the link names message "y" and the input is "x", so the
  // approval card gets no link.
  EXPECT_FALSE(m.approval_link(Json{{"id", "x"}, {"service", "outlook"}, {"link", "https://outlook.live.com/?ItemID=y"}}));
}

TEST(OutlookNewEmail, ARunWithoutInputFindsTheNewestMatch) {
  Mailbox box;
  // Newest first, as the request asks: the draft matches the subject but is skipped, "x" has
  // another subject, and "Invoice 7" is the first to pass.
  box.answer("GET /me/mailFolders/inbox/messages",
             {{"value", {[] { Json d = mail("d", kSecond, "invoice"); d["isDraft"] = true; return d; }(),
                         mail("x", kSecond - 1, "other"), mail("y", kSecond - 2, "Invoice 7")}}});
  registry::RunInfo info{"r", "w1", "Pipe", "n1"};
  std::vector<std::string> hidden;
  auto run = [&](const Json& settings, const Json& input, std::optional<std::string> account) {
    registry::StepContext context{account, *box.host, "n1", kSecond, info, hidden};
    return outlook_new_email_run(context, settings, input);
  };
  auto found = run({{"subject", "invoice"}}, nullptr, "m1");
  ASSERT_TRUE(std::holds_alternative<registry::StepOutput>(found));
  EXPECT_EQ(std::get<registry::StepOutput>(found).value["id"], "y");
  // The listing has to be the first request of the run, ahead of any question for the account's
  // own address.
  const auto& list = box.sent.at(0);
  EXPECT_EQ(list.query, (engine::Pairs{{"$top", "20"}, {"$select", std::string(kMessageSelect)}, {"$orderby", "receivedDateTime desc"}}));
  EXPECT_EQ(list.headers, (engine::Pairs{{"Prefer", "outlook.body-content-type=\"text\""}}));

  auto none = run({{"subject", "nothing"}}, nullptr, "m1");
  EXPECT_EQ(std::get<registry::StepFailed>(none).error.message, kNoMatchingEmail);
  // An email that is already there is passed on unchanged, and no account is needed for that; the
  // account matters only when the input is null and the folder has to be read.
  auto passed = run({}, Json{{"id", "z"}}, std::nullopt);
  EXPECT_EQ(std::get<registry::StepOutput>(passed).value, (Json{{"id", "z"}}));
  auto no_account = run({}, nullptr, std::nullopt);
  EXPECT_EQ(std::get<registry::StepFailed>(no_account).error.message, kNoOutlookTriggerAccount);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::microsoft
