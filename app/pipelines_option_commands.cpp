/*
 * Fills an OptionListRequest from the arguments, confirms that a named account still loads, and
 * lets load_cloud_options answer from the registered sources and the kept lists. The account check
 * comes first, so a removed account ends the call before a source is asked.
 */
#include "app/pipelines_option_commands.h"

#include <map>
#include <optional>
#include <string>

#include "core/time.h"
#include "pipelines/auth/accounts.h"
#include "pipelines/engine/pipelines_state.h"
#include "pipelines/registry/choices.h"

namespace talvick::app {

namespace engine = pipelines::engine;
namespace registry = pipelines::registry;

Answer pipelines_cloud_options(Invocation& in) {
  auto p = TRY(in.state<engine::Pipelines>("p"));
  registry::OptionListRequest request;
  request.source = TRY(in.arg<std::string>("source"));
  request.account_id = TRY(in.optional_arg<std::string>("accountId"));
  request.what = TRY(in.arg<std::string>("what"));
  request.parent = TRY(in.arg<std::map<std::string, std::string>>("parent"));
  // An absent refresh and an explicit false both become Refresh::No; only true asks for a reload.
  const std::optional<bool> refresh = TRY(in.optional_arg<bool>("refresh"));
  request.refresh = refresh.value_or(false) ? registry::Refresh::Yes : registry::Refresh::No;

  // The account is read only to make sure it is still there.
  if (request.account_id) TRY(pipelines::auth::load_account(*p->store, *request.account_id));

  // The sources, the kept lists and the clock are passed in, so this command holds no state of its
  // own.
  auto options = TRY(registry::load_cloud_options(request, p->option_sources, *p->option_lists,
                                                  core::system_clock()));
  return core::Json(registry::cloud_options_json(options));
}

}  // namespace talvick::app
