// The sends through the real accounts service against a Telegram Bot API server of ours on
// loopback TLS (the run's CA): the token only in the path, "me" put in place by the service, the
// parts and reply of a long message, the card's edits, Telegram's 429 and 401, and practice mode
// sending nothing; photo and file uploads as multipart parts, and downloads saved into a folder.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/bot_accounts.h"
#include "pipelines/auth/credentials.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/telegram/actions.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/loopback_http.h"
#include "tests/support/multipart.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::telegram {
namespace {

// One fixed time in milliseconds for adding the account, sending requests and the step's context,
// so a result such as detectedAt can be compared exactly.
constexpr std::uint64_t kNow = 1'767'000'600'000;
// The server builds its expected paths from this same constant, so a request with another token in
// its path gets a 404.
constexpr std::string_view kToken = "123456:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Runs real step functions with a test host in the middle. A step's API request goes to the host's
// on_account_call, on to the accounts service, and over TLS to the loopback server, where answer()
// records it and picks the reply. Approval cards go to on_notify_approval, which records and
// approves them. Tests then compare the recorded requests, the cards and the step's outcome.
class TelegramSendTest : public ::testing::Test {
 protected:
  // The endpoints are switched to the loopback server, with the run's CA added, in the initializer
  // list, so that is in force before the body adds the bot account.
  TelegramSendTest()
      : server(ca, [this](const test::HttpExchange& x) { return answer(x); }),
        shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        scoped([this](core::Endpoints& e) {
          e.telegram_api = server.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    accounts->store = shared;
    accounts->secrets = secrets;
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    auto added = runtime.block_on(auth::add_bot_account(accounts, "telegram", std::string(kToken), std::nullopt, kNow));
    // An EXPECT, because gtest's fatal ASSERT can't be used in a constructor. If adding fails,
    // account stays empty.
    EXPECT_TRUE(added) << (added ? "" : added.error().message);
    if (added) account = added->id;
    // Blocks until the service answers, so the step sees an ordinary synchronous call.
    host->on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(request), kNow));
    };
  }
  // Drops the accounts context's hold on the HTTP client before any member is destroyed, while the
  // runtime it was built on and the server still exist.
  ~TelegramSendTest() override { accounts->http.reset(); }

  // Called by the server for each request. The lock covers the whole body because the records and
  // planned faults are shared with the test's own thread. The checks run in order, and whatever
  // falls through all of them is a sendMessage.
  test::HttpReply answer(const test::HttpExchange& x) {
    std::lock_guard guard(mutex);
    const std::string mine = "/bot" + std::string(kToken) + "/";
    // A revoked token: every method refuses it, getMe too.
    if (revoked) return {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"};
    if (x.target == mine + "getMe")
      return {200, R"({"ok":true,"result":{"id":123456,"is_bot":true,"first_name":"Helper","username":"helper_bot"}})"};
    if (x.target == mine + "sendPhoto" || x.target == mine + "sendDocument") {
      // A body that doesn't parse as multipart is answered with 400 and not recorded, so a badly
      // built upload fails the step and the test.
      auto parts = test::parse_multipart(x.header("content-type"), x.body);
      if (!parts) return {400, R"({"ok":false,"error_code":400,"description":"Bad Request"})"};
      uploads.push_back({x.target.substr(mine.size()), std::move(*parts)});
      // The upload is already in the list when the id is computed, so the first gets 901 and the
      // second 902.
      return {200, core::Json{{"ok", true}, {"result", {{"message_id", 900 + uploads.size()}}}}.dump()};
    }
    if (x.target == mine + "getFile") {
      asked_files.push_back(core::Json::parse(x.body));
      // Replies with whatever the test last put in file_info, which lets a case leave out the size
      // or the path.
      return {200, core::Json{{"ok", true}, {"result", file_info}}.dump()};
    }
    if (x.target.starts_with("/file/bot" + std::string(kToken) + "/")) {
      // The 9 is the length of "/file/bot". Cutting that and the token leaves the path with its
      // leading slash, such as "/documents/file_12.pdf".
      fetched.push_back(x.target.substr(9 + kToken.size()));
      return {200, file_bytes, "application/octet-stream"};
    }
    if (x.target != mine + "sendMessage") return {404, R"({"ok":false,"error_code":404,"description":"Not Found"})"};
    // Planned faults are used up one per sendMessage, first in first out, and return before the
    // message is recorded, so sent holds accepted messages only.
    if (!faults.empty()) {
      auto reply = faults.front();
      faults.pop_front();
      // After a 401 the check at the top refuses every later request, so no further fault is
      // reached and the flag stays set.
      revoked = reply.status == 401;
      return reply;
    }
    sent.push_back(core::Json::parse(x.body));
    // The id is the count of messages accepted so far, so a test's first two messages get 1 and 2.
    return {200, core::Json{{"ok", true}, {"result", {{"message_id", sent.size()}}}}.dump()};
  }
  // Stores the chat that "me" stands for in the bot's saved credential, by loading it, changing
  // the one field and writing it back. Needs an account that was added. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void link_phone(const std::string& chat) {
    auto bot = auth::load_bot_credential(*secrets, account);
    ASSERT_TRUE(bot && *bot);
    (*bot)->me_chat = chat;
    ASSERT_TRUE(secrets->set(auth::account_secret_entry(account), auth::write_bot_credential(**bot)));
  }
  // Returns a copy made under the lock, so a test has to call it again to see later messages.
  std::vector<Json> sends() {
    std::lock_guard guard(mutex);
    return sent;
  }

  // Runs one step to its end with the fixture's current account and dry flag, both read at each
  // call, so a test can change them between runs. Without an input the step gets null.
  registry::StepOutcome run(registry::RunFunction fn, Json settings, const Json& input = nullptr) {
    host->on_notify_approval = [this](registry::ApprovalRequest r) {
      // Recorded before edit_card runs, so cards show what the step proposed, while the decision
      // carries the edited data.
      cards.push_back(r);
      Json data = r.data;
      if (edit_card) edit_card(data);
      return registry::ApprovalDecision::approved(data);
    };
    registry::StepContext c{account, *host, "n1", static_cast<std::int64_t>(kNow), info, hidden, 0, dry};
    return fn(c, settings, input);
  }
  // Reports a failed step as a test failure but returns null JSON rather than stopping, so the
  // comparisons that follow still run.
  static Json output(const registry::StepOutcome& o) {
    if (auto* f = std::get_if<registry::StepFailed>(&o)) ADD_FAILURE() << f->error.message;
    auto* out = std::get_if<registry::StepOutput>(&o);
    return out ? out->value : Json();
  }
  // Null unless the step failed. The pointer leads into the outcome, so the outcome has to be kept
  // in a variable for as long as the error is read.
  static const registry::StepError* failed(const registry::StepOutcome& o) {
    auto* f = std::get_if<registry::StepFailed>(&o);
    return f ? &f->error : nullptr;
  }

  test::TestCa ca;
  std::mutex mutex;
  std::vector<Json> sent;
  // One accepted upload: the method name cut from the request path, and the parts in the order
  // they were sent.
  struct Upload {
    std::string method;
    std::vector<test::MultipartPart> parts;
  };
  std::vector<Upload> uploads;
  Json file_info;                    // getFile's result
  std::string file_bytes;            // what the file address answers
  std::vector<Json> asked_files;     // getFile's bodies
  std::vector<std::string> fetched;  // file paths asked for, after the token
  std::deque<test::HttpReply> faults;
  bool revoked = false;
  // Declared after everything answer() touches. Members are built in order and destroyed in
  // reverse, so the records, faults and mutex exist before the server starts and outlast it.
  test::LoopbackTlsServer server;
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  // Must stay below the server, whose origin it reads while being built.
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 2};
  std::shared_ptr<platform::fake::MemorySecretStore> secrets = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  // Set by the constructor. Tests clear it to act as a step with no bot chosen.
  std::string account;
  registry::RunInfo info{"run", "wf", "Alerts", "t"};
  std::vector<std::string> hidden;
  std::vector<registry::ApprovalRequest> cards;
  // Empty by default, which approves the card unchanged. Once set it applies to all later runs in
  // the same test.
  std::function<void(Json&)> edit_card;
  registry::DryRun dry = registry::DryRun::No;
  store::testing::TempDir files;
};

namespace fs = std::filesystem;

// Creates or overwrites the file; the folder must already exist. The temporary stream closes at
// the end of its statement, so the bytes are written out before the path is returned.
fs::path write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST_F(TelegramSendTest, ALongMessageGoesInPartsWithTheReplyOnTheFirst) {
  // 5000 characters need two parts: 4096 in the first and the remaining 904 in the second.
  const std::string text(5000, 'x');
  auto out = output(run(run_send_message,
                        {{"to", " -1001234567890 "}, {"text", "{{body}}"}, {"replyTo", "{{messageId}}"},
                         {"silent", true}, {"confirm", true}},
                        {{"body", text}, {"messageId", 57}}));
  auto got = sends();
  ASSERT_EQ(got.size(), 2u);
  // The setting was text with spaces around it; what goes out is a JSON number.
  EXPECT_EQ(got[0]["chat_id"], -1001234567890LL);
  EXPECT_EQ(got[0]["text"].get<std::string>().size(), 4096u);
  EXPECT_EQ(got[1]["text"].get<std::string>().size(), 904u);
  EXPECT_EQ(got[0]["reply_parameters"], (Json{{"message_id", 57}, {"allow_sending_without_reply", true}}));
  EXPECT_FALSE(got[1].contains("reply_parameters"));
  EXPECT_EQ(got[0]["disable_notification"], true);
  EXPECT_EQ(got[0]["link_preview_options"], (Json{{"is_disabled", false}}));
  // The output reports the whole text once, with an id for each part, rather than the separate
  // pieces.
  EXPECT_EQ(out["sent"], (Json{{"messageIds", {1, 2}}, {"parts", 2}, {"text", text}}));
  // The input's own messageId is still there: the result is added under "sent" beside the input's
  // members.
  EXPECT_EQ(out["messageId"], 57);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "Send a Telegram message?");

  // The card's edits are what goes out; an @channel gets its public link on the card.
  edit_card = [](Json& data) {
    data["text"] = "edited";
    data["to"] = "@news";
  };
  // A replyTo that isn't a number doesn't fail the step; the message goes out without
  // reply_parameters.
  out = output(run(run_send_message, {{"to", "@news"}, {"text", "draft"}, {"replyTo", "abc"}, {"confirm", true}}));
  got = sends();
  // The list keeps growing through the test: two parts from the first run and one message from
  // this one.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["text"], "edited");
  EXPECT_FALSE(got[2].contains("reply_parameters"));
  EXPECT_EQ(out["sent"]["text"], "edited");
  // The link is optional and is a function of the card's data, so its presence is asserted before
  // it is called.
  ASSERT_TRUE(cards.back().link);
  EXPECT_EQ((*cards.back().link)(cards.back().data), "https://t.me/news");
}

TEST_F(TelegramSendTest, NotifyMyPhoneNeedsTheLinkedChatAndBoldsTheTitle) {
  // The blank text checks that nothing is added after the title: the message must be exactly "Hi".
  const Json settings = {{"title", "Hi"}, {"text", " "}, {"confirm", false}};
  auto refused = run(run_notify_phone, settings);
  ASSERT_TRUE(failed(refused));
  EXPECT_EQ(failed(refused)->message, "Link your phone first: Pipelines → Accounts → Telegram → Link my phone.");
  EXPECT_TRUE(sends().empty());

  link_phone("42");
  (void)output(run(run_notify_phone, settings));
  auto got = sends();
  ASSERT_EQ(got.size(), 1u);
  // The linked chat is stored as the text "42" but reaches Telegram as a number.
  EXPECT_EQ(got[0]["chat_id"], 42);
  EXPECT_EQ(got[0]["text"], "Hi");
  // Bold covers only the title: "Hi" starts at offset 0 and is 2 long.
  EXPECT_EQ(got[0]["entities"], Json::array({{{"type", "bold"}, {"offset", 0}, {"length", 2}}}));

  // A blank title: the text unchanged, no bold; both blank: nothing to send.
  (void)output(run(run_notify_phone, {{"title", " "}, {"text", " done "}, {"confirm", false}}));
  got = sends();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["text"], " done ");
  EXPECT_FALSE(got[1].contains("entities"));
  auto empty = run(run_notify_phone, {{"title", ""}, {"text", ""}, {"confirm", false}});
  ASSERT_TRUE(failed(empty));
  EXPECT_EQ(failed(empty)->message, "There's nothing to send: the message is empty.");
}

TEST_F(TelegramSendTest, RefusalsAndWaitsNeverShowTheToken) {
  {
    // The server's handler takes from the same queue, so filling it needs the lock.
    std::lock_guard guard(mutex);
    faults.push_back({429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 90","parameters":{"retry_after":90}})"});
    faults.push_back({429, R"({"ok":false,"error_code":429,"description":"Too Many Requests","parameters":{"retry_after":259200}})"});
    // The 401 has to come last, because from then on the server refuses everything and would never
    // reach another fault.
    faults.push_back({401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"});
  }
  struct Case {
    std::optional<bool> retryable;  // none: the engine's rule for an account that needs a new token
    std::optional<std::uint64_t> wait_ms;
    std::string starts;
  };
  // The waits are Telegram's seconds turned into milliseconds: 90 becomes 90'000. The second asks
  // for 259200 seconds, three days, but 24 hours is expected, so long waits are capped.
  const std::vector<Case> cases = {
      {true, 90'000, "Telegram asked Talvick to slow down"},
      {true, 24ULL * 3600 * 1000, "Telegram asked Talvick to slow down"},
      {std::nullopt, std::nullopt, "Telegram no longer accepts this bot's token"},
  };
  for (const auto& c : cases) {
    auto o = run(run_send_message, {{"to", "12"}, {"text", "hi"}, {"confirm", false}});
    ASSERT_TRUE(failed(o)) << c.starts;
    EXPECT_TRUE(failed(o)->message.starts_with(c.starts)) << failed(o)->message;
    // Looks for the start of the token, so even a shortened copy of it in the message fails the
    // test.
    EXPECT_EQ(failed(o)->message.find("123456:"), std::string::npos);
    if (c.retryable) {
      EXPECT_EQ(failed(o)->retryable, *c.retryable) << c.starts;
    }
    // For the 401 no wait may be set at all, which is different from a wait of zero.
    EXPECT_EQ(failed(o)->wait_ms, c.wait_ms) << c.starts;
  }
  EXPECT_TRUE(sends().empty());
}

TEST_F(TelegramSendTest, PracticeModeAndBadSettingsSendNothing) {
  // No phone is linked here, yet "me" passes, since practice mode stops before the chat is needed.
  auto practice = run(run_send_message, {{"to", "me"}, {"text", "hi"}, {"practice", true}});
  EXPECT_FALSE(failed(practice));
  // A bad "To" is reported before the missing account.
  account.clear();
  auto bad_to = run(run_send_message, {{"to", "my_channel"}, {"text", "hi"}});
  ASSERT_TRUE(failed(bad_to));
  EXPECT_EQ(failed(bad_to)->message, "\u201cTo\u201d is me, a chat ID (a number), or a channel's @username.");
  // With a valid "To" the missing account is the first thing left to report.
  auto no_bot = run(run_send_message, {{"to", "me"}, {"text", "hi"}});
  ASSERT_TRUE(failed(no_bot));
  EXPECT_EQ(failed(no_bot)->message,
            "Choose a Telegram bot in this step's settings, or put it after a Telegram trigger.");
  EXPECT_TRUE(sends().empty());
}

TEST_F(TelegramSendTest, UploadsGoAsMultipartPartsToTheChatTheCardSays) {
  link_phone("42");
  // 1536 bytes is one and a half KB, which the card below rounds up to "2 KB"; the exact size
  // stays in the card's data.
  const fs::path pdf = write_file(files.path() / "a.pdf", std::string(1536, 'p'));
  // Longer than a caption may be. What arrives is 1023 letters and an ellipsis, 1024 characters in
  // all.
  const std::string long_caption(2000, 'c');
  auto out = output(run(send_file_run, {{"to", "me"}, {"caption", "{{note}}"}, {"file", " {{path}} "}, {"confirm", true}},
                        {{"path", pdf.string()}, {"note", long_caption}}));
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "sendDocument");
  const auto& parts = uploads[0].parts;
  // The order is checked too: chat, caption, then the file itself.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "chat_id");
  EXPECT_EQ(parts[0].bytes, "42");  // "me" put in place by the accounts service
  EXPECT_EQ(parts[1].name, "caption");
  EXPECT_EQ(parts[1].bytes, std::string(1023, 'c') + "\u2026");
  EXPECT_EQ(parts[2].name, "document");
  EXPECT_EQ(parts[2].file_name, "a.pdf");
  EXPECT_EQ(parts[2].content_type, "application/octet-stream");
  EXPECT_EQ(parts[2].bytes, std::string(1536, 'p'));
  EXPECT_EQ(out["path"], pdf.string());
  // The id is the server's first upload number, 901, and the file is given by name only, without
  // its folder.
  EXPECT_EQ(out["sent"], (Json{{"messageId", 901}, {"file", "a.pdf"}}));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "Send a file on Telegram?");
  EXPECT_EQ(cards[0].message, "Telegram file to you: a.pdf (2 KB)");
  EXPECT_EQ(cards[0].data["size"], 1536);

  // The card's caption and chat are what goes out; an emptied caption sends no caption part.
  edit_card = [](Json& data) {
    data["caption"] = "";
    // A number this time, unlike the text in the settings; it must arrive as the plain digits
    // "-100123" in the form part.
    data["to"] = -100123;
  };
  const fs::path jpg = write_file(files.path() / "k.jpg", std::string(1024, 'j'));
  out = output(run(send_photo_run, {{"to", "@news"}, {"caption", "hi"}, {"file", jpg.string()}, {"confirm", true}}, nullptr));
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].method, "sendPhoto");
  // Only chat and photo remain, so an emptied caption is left out rather than sent as an empty
  // part.
  ASSERT_EQ(uploads[1].parts.size(), 2u);
  EXPECT_EQ(uploads[1].parts[0].bytes, "-100123");
  EXPECT_EQ(uploads[1].parts[1].name, "photo");
  EXPECT_EQ(cards.back().title, "Send a photo on Telegram?");
  // The card was recorded before the edit, so it still names @news although the upload went to
  // -100123.
  EXPECT_EQ(cards.back().message, "Telegram photo to @news: k.jpg (1 KB)");
  // With a null input there is nothing to carry over, so "sent" is the only member.
  EXPECT_EQ(out, (Json{{"sent", {{"messageId", 902}, {"file", "k.jpg"}}}}));
}

// Each limit is tried at its exact value, which must pass, and one byte above, which must be
// refused.
TEST_F(TelegramSendTest, UploadChecksComeBeforeTheCardAndPracticeReadsNothing) {
  const fs::path exact_photo = files.path() / "exact.jpg";
  write_file(exact_photo, "");
  // Setting the length gives a file of the wanted size without building its content in memory;
  // only the size matters to these checks.
  fs::resize_file(exact_photo, kLargestPhoto);
  const fs::path big_photo = files.path() / "big.jpg";
  write_file(big_photo, "");
  fs::resize_file(big_photo, kLargestPhoto + 1);
  const fs::path exact_file = files.path() / "exact.bin";
  write_file(exact_file, "");
  fs::resize_file(exact_file, kLargestFile);
  const fs::path big_file = files.path() / "big.bin";
  write_file(big_file, "");
  fs::resize_file(big_file, kLargestFile + 1);
  struct Case {
    registry::RunFunction fn;
    std::string file;
    std::string to;
    std::string error;  // empty: passes the checks (practice mode sends nothing)
  };
  const std::string folder = files.path().string();
  const std::vector<Case> cases = {
      {send_photo_run, exact_photo.string(), "me", ""},
      {send_photo_run, big_photo.string(), "me", "Telegram takes photos up to 10 MB. Use Send file for bigger ones."},
      {send_file_run, exact_file.string(), "me", ""},
      {send_file_run, big_file.string(), "me", "Telegram bots can send files up to 50 MB."},
      {send_file_run, folder, "me", folder + " isn't a file."},
      {send_file_run, "  ", "me", "There's no file. Put this after a step that gives one."},
      {send_file_run, (files.path() / "gone.txt").string(), "me",
       "Can't read " + (files.path() / "gone.txt").string() + ": No such file or directory"},
      {send_file_run, exact_file.string(), "my_channel",
       "\u201cTo\u201d is me, a chat ID (a number), or a channel's @username."},
  };
  // Practice mode is on for all cases, so a failure here shows that the checks run even when
  // nothing would be sent.
  for (const auto& c : cases) {
    auto o = run(c.fn, {{"to", c.to}, {"file", c.file}, {"practice", true}});
    if (c.error.empty()) {
      // gtest evaluates the streamed part only when the expectation fails, so failed(o) isn't null
      // when its message is read.
      EXPECT_FALSE(failed(o)) << c.file << ": " << failed(o)->message;
    } else {
      ASSERT_TRUE(failed(o)) << c.file;
      EXPECT_EQ(failed(o)->message, c.error);
      // Trying again wouldn't change a wrong path, size or chat, so the engine mustn't retry.
      EXPECT_FALSE(failed(o)->retryable);
    }
  }
  // Without a bot, that is said first, even for a missing file.
  account.clear();
  // Practice is off here and the file doesn't exist, so the message shows which of the two
  // problems is found first.
  auto no_bot = run(send_file_run, {{"to", "me"}, {"file", "/nowhere/x"}});
  ASSERT_TRUE(failed(no_bot));
  EXPECT_EQ(failed(no_bot)->message,
            "Choose a Telegram bot in this step's settings, or put it after a Telegram trigger.");
  EXPECT_TRUE(uploads.empty());
  EXPECT_TRUE(cards.empty());
}

TEST_F(TelegramSendTest, DownloadsLandAtAFreeNameInTheFolder) {
  file_info = {{"file_id", "BQAC"}, {"file_size", 5}, {"file_path", "documents/file_12.pdf"}};
  file_bytes = "%PDF1";
  // Neither level exists yet, so the step has to create both.
  const fs::path folder = files.path() / "in" / "telegram";
  const Json settings = {{"folder", folder.string()}, {"file", "{{fileId}}"}, {"name", "{{fileName}}"}};
  // The name tries to climb out of the folder and the id has spaces around it. Only "x.pdf" may be
  // left of the one, and "BQAC" of the other.
  const Json message = {{"fileId", " BQAC "}, {"fileName", "../../x.pdf"}, {"text", "here"}};
  auto out = output(run(run_download_file, settings, message));
  EXPECT_EQ(asked_files, (std::vector<Json>{{{"file_id", "BQAC"}}}));
  EXPECT_EQ(fetched, (std::vector<std::string>{"/documents/file_12.pdf"}));
  // The whole output is compared: it describes the saved file, and the message's own members, such
  // as "text", aren't carried over.
  EXPECT_EQ(out, (Json{{"path", (folder / "x.pdf").string()},
                       {"name", "x.pdf"},
                       {"stem", "x"},
                       {"ext", "pdf"},
                       {"folder", folder.string()},
                       {"size", 5},
                       {"change", "downloaded"},
                       {"detectedAt", kNow}}));
  // The same file again keeps the first and takes the next number; a blank name takes Telegram's.
  out = output(run(run_download_file, settings, message));
  EXPECT_EQ(out["name"], "x 2.pdf");
  // This input has no fileName, so the template gives a blank name and the last part of Telegram's
  // file_path is used.
  out = output(run(run_download_file, settings, {{"fileId", "BQAC"}}));
  EXPECT_EQ(out["name"], "file_12.pdf");
  EXPECT_EQ(fs::file_size(folder / "x 2.pdf"), 5u);

  // A test run only says where it would save; the folder isn't made.
  dry = registry::DryRun::Yes;
  const fs::path other = files.path() / "other";
  out = output(run(run_download_file, {{"folder", other.string()}, {"file", "BQAC"}, {"name", ""}}));
  // Both the name and the size come from the getFile answer, so a dry run still asks Telegram
  // about the file.
  EXPECT_EQ(out, (Json{{"dryRun", true}, {"wouldSave", (other / "file_12.pdf").string()}, {"size", 5}}));
  EXPECT_FALSE(fs::exists(other));
  dry = registry::DryRun::No;
  // One fetch for each of the three real downloads and none for the dry run.
  EXPECT_EQ(fetched.size(), 3u);
}

TEST_F(TelegramSendTest, DownloadRefusalsLeaveNoFile) {
  const fs::path folder = files.path() / "saved";
  struct Case {
    Json info;
    std::string bytes;
    Json settings;
    std::string error;
  };
  // One byte past the limit, for the case where the size is only found out while the body arrives.
  const std::string twenty_one(kLargestDownload + 1, 'z');
  // Each case breaks one thing: the size, the path, the body or a setting. Paths with parent
  // steps, plain or percent-encoded, must be refused before the file address is asked. Settings
  // left as {} are null JSON and change nothing.
  const std::vector<Case> cases = {
      {{{"file_size", kLargestDownload + 1}, {"file_path", "a.bin"}}, "", {}, "Telegram lets bots download files up to 20 MB only."},
      // Telegram said nothing of the size, and the body goes past the cap.
      {{{"file_path", "a.bin"}}, twenty_one, {}, "Telegram lets bots download files up to 20 MB only."},
      {{{"file_size", 3}}, "abc", {}, "Telegram didn't say where the file is."},
      {{{"file_path", "../bot1:x/getMe"}}, "abc", {}, "Telegram didn't say where the file is."},
      {{{"file_path", "docs/%2e%2e/a"}}, "abc", {}, "Telegram didn't say where the file is."},
      {{{"file_path", "a.bin"}}, "", {}, "Telegram didn't send the file."},
      {{{"file_path", "a.bin"}}, "abc", {{"file", "  "}}, "That message has no photo or file. Put this after a Telegram trigger."},
      {{{"file_path", "a.bin"}}, "abc", {{"folder", "Downloads"}},
       "\u201cDownloads\u201d isn't a full folder path (start it with ~/ or /)."},
  };
  for (const auto& c : cases) {
    file_info = c.info;
    file_bytes = c.bytes;
    Json settings = {{"folder", folder.string()}, {"file", "BQAC"}, {"name", ""}};
    // The case's settings replace the working defaults one by one; looping over null JSON does
    // nothing.
    for (const auto& [k, v] : c.settings.items()) settings[k] = v;
    auto o = run(run_download_file, settings);
    ASSERT_TRUE(failed(o)) << c.error;
    EXPECT_EQ(failed(o)->message, c.error);
    // The folder itself may have been made, but it must be empty, so a partly received file can't
    // stay behind.
    EXPECT_FALSE(fs::exists(folder) && !fs::is_empty(folder)) << c.error;
  }
  // Only the two with a file path of their own reached the file address.
  EXPECT_EQ(fetched, (std::vector<std::string>{"/a.bin", "/a.bin"}));
}

}  // namespace
}  // namespace talvick::pipelines::nodes::telegram
