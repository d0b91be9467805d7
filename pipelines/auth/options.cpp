#include "pipelines/auth/options.h"

#include <algorithm>
#include <limits>

#include "core/time.h"
#include "pipelines/auth/requests.h"

namespace talvick::pipelines::auth {

namespace asio = core::asio;

namespace {

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::system_clock().now_ms()));
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

core::Error list_error(const engine::ApiError& e) {
  const bool retryable = e.status == 0 || e.status == 408 || e.status == 429 || e.status >= 500;
  return core::Error(core::ErrorKind::Network, e.message).with_retryable(retryable).with_status(e.status);
}

asio::awaitable<core::Result<engine::ApiResponse>> call(std::shared_ptr<AccountsContext> accounts,
                                                        const std::string& account_id,
                                                        engine::ApiRequest request) {
  auto answer = co_await send_account_request(accounts, account_id, std::move(request), now_ms());
  if (!answer) co_return core::fail(list_error(answer.error()));
  co_return std::move(*answer);
}

core::Json member_or_null(const core::Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? core::Json() : *it;
}

core::Result<Account> account_of(AccountsContext& accounts, const std::string& id,
                                 std::string_view provider, const char* refusal) {
  auto account = load_account(accounts, id);
  if (!account) return core::fail(account.error());
  if (account->provider != provider) return core::fail(core::ErrorKind::InvalidInput, refusal);
  return account;
}

}  // namespace

core::Result<engine::ApiRequest> asana_option_request(std::string_view what, std::string_view parent) {
  engine::ApiRequest request;
  if (what == "workspaces") {
    request.path = "workspaces";
  } else if (what == "projects") {
    if (!all_digits(parent)) return core::fail(core::ErrorKind::InvalidInput, "Choose a workspace first.");
    request.path = "projects";
    request.query = {{"workspace", std::string(parent)}, {"archived", "false"}};
  } else if (what == "sections") {
    if (!all_digits(parent)) return core::fail(core::ErrorKind::InvalidInput, "Choose a project first.");
    request.path = "projects/" + std::string(parent) + "/sections";
  } else {
    return core::fail(core::ErrorKind::InvalidInput, "Unknown list.");
  }
  request.query.emplace_back("opt_fields", "name");
  request.query.emplace_back("limit", "100");
  return request;
}

engine::ApiRequest discord_guilds_request() {
  engine::ApiRequest request;
  request.path = "users/@me/guilds";
  return request;
}

std::vector<core::Json> read_discord_guilds(const core::Json& body) {
  std::vector<core::Json> guilds;
  if (!body.is_array()) return guilds;
  for (const auto& guild : body) {
    if (guilds.size() == kDiscordGuildsListed) break;
    guilds.push_back(guild);
  }
  return guilds;
}

std::optional<std::string> listed_discord_guild_id(const core::Json& guild) {
  const core::Json id = member_or_null(guild, "id");
  if (!id.is_string() || !all_digits(id.get_ref<const std::string&>())) return std::nullopt;
  return id.get<std::string>();
}

engine::ApiRequest discord_guild_channels_request(const std::string& guild_id) {
  engine::ApiRequest request;
  request.path = "guilds/" + guild_id + "/channels";
  return request;
}

void append_discord_channels(const core::Json& guild, const core::Json& channels, core::Json& out) {
  if (!channels.is_array()) return;
  std::vector<const core::Json*> kept;
  for (const auto& channel : channels) {
    const core::Json type = member_or_null(channel, "type");
    if (type.is_number_integer() && !type.is_number_float() &&
        (type == 0 || type == 5))
      kept.push_back(&channel);
  }
  // Discord's own order within a guild: by position, ties in the answer's order. A position
  // that is no integer, or doesn't fit in 64 signed bits, counts as 0.
  const auto position = [](const core::Json& c) -> std::int64_t {
    const core::Json p = member_or_null(c, "position");
    if (p.is_number_unsigned())
      return p.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? 0
                 : static_cast<std::int64_t>(p.get<std::uint64_t>());
    return p.is_number_integer() ? p.get<std::int64_t>() : 0;
  };
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const core::Json* a, const core::Json* b) { return position(*a) < position(*b); });
  const core::Json guild_id = member_or_null(guild, "id");
  for (const core::Json* channel : kept)
    out.push_back({{"id", member_or_null(*channel, "id")},
                   {"name", member_or_null(*channel, "name")},
                   {"guild", member_or_null(guild, "name")},
                   {"guildId", guild_id.is_string() ? guild_id : core::Json("")}});
}

asio::awaitable<core::Result<core::Json>> discord_options(std::shared_ptr<AccountsContext> accounts,
                                                          std::string account_id, std::string what) {
  auto account = account_of(*accounts, account_id, "discord", "That isn't a Discord account.");
  if (!account) co_return core::fail(account.error());
  if (what != "channels") co_return core::fail(core::ErrorKind::InvalidInput, "Unknown list.");
  engine::ApiRequest guilds_request = discord_guilds_request();
  auto guilds = co_await call(accounts, account_id, std::move(guilds_request));
  if (!guilds) co_return core::fail(guilds.error());
  core::Json out = core::Json::array();
  for (const auto& guild : read_discord_guilds(guilds->body)) {
    const auto id = listed_discord_guild_id(guild);
    if (!id) continue;
    engine::ApiRequest channels_request = discord_guild_channels_request(*id);
    auto channels = co_await call(accounts, account_id, std::move(channels_request));
    if (!channels) co_return core::fail(channels.error());
    append_discord_channels(guild, channels->body, out);
  }
  co_return out;
}

asio::awaitable<core::Result<core::Json>> slack_options(std::shared_ptr<AccountsContext> accounts,
                                                        std::string account_id, std::string what) {
  auto account = account_of(*accounts, account_id, "slack", "That isn't a Slack account.");
  if (!account) co_return core::fail(account.error());
  if (what != "channels") co_return core::fail(core::ErrorKind::InvalidInput, "Unknown list.");
  co_return co_await list_slack_channels(std::move(accounts), std::move(account_id));
}

asio::awaitable<core::Result<core::Json>> list_slack_channels(std::shared_ptr<AccountsContext> accounts,
                                                              std::string account_id) {
  auto account = account_of(*accounts, account_id, "slack", "That isn't a Slack account.");
  if (!account) co_return core::fail(account.error());
  core::Json out = core::Json::array();
  std::string cursor;
  for (int page = 0; page < kSlackChannelPages; ++page) {
    engine::ApiRequest request = slack_channel_page_request(cursor);
    auto answer = co_await call(accounts, account_id, std::move(request));
    if (!answer) co_return core::fail(answer.error());
    cursor = read_slack_channel_page(answer->body, out);
    if (cursor.empty()) break;
  }
  co_return out;
}

engine::ApiRequest slack_channel_page_request(const std::string& cursor) {
  engine::ApiRequest request;
  request.path = "conversations.list";
  request.query = {{"types", "public_channel,private_channel"}, {"exclude_archived", "true"}, {"limit", "200"}};
  if (!cursor.empty()) request.query.emplace_back("cursor", cursor);
  return request;
}

std::string read_slack_channel_page(const core::Json& body, core::Json& out) {
  const core::Json channels = member_or_null(body, "channels");
  if (channels.is_array()) {
    for (const auto& c : channels) {
      out.push_back({{"id", member_or_null(c, "id")},
                     {"name", member_or_null(c, "name")},
                     {"isMember", member_or_null(c, "is_member") == true},
                     {"isPrivate", member_or_null(c, "is_private") == true}});
    }
  }
  const core::Json next = member_or_null(member_or_null(body, "response_metadata"), "next_cursor");
  return next.is_string() ? next.get<std::string>() : std::string();
}

asio::awaitable<core::Result<core::Json>> asana_options(std::shared_ptr<AccountsContext> accounts,
                                                        std::string account_id, std::string what,
                                                        std::optional<std::string> parent) {
  auto account = account_of(*accounts, account_id, "asana", "That isn't an Asana account.");
  if (!account) co_return core::fail(account.error());
  auto request = asana_option_request(what, parent.value_or(""));
  if (!request) co_return core::fail(request.error());
  auto answer = co_await call(accounts, account_id, std::move(*request));
  if (!answer) co_return core::fail(answer.error());
  core::Json out = core::Json::array();
  const core::Json data = member_or_null(answer->body, "data");
  if (data.is_array())
    for (const auto& item : data)
      out.push_back({{"gid", member_or_null(item, "gid")}, {"name", member_or_null(item, "name")}});
  co_return out;
}

}  // namespace talvick::pipelines::auth
