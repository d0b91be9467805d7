/*
 * Turns a platform's lists of revisions and failures into trigger items, reporting only what
 * changed since the last check. DeployWatch::poll loads a DeployPos from the host, lends its
 * scratch to the source's fetch, compares the answer with the remembered ids, saves the position
 * and only then builds the items. The first settled answer just fills the memory, so a new trigger
 * stays silent about what was already there. The position is JSON text bound to a watch text; one
 * that can't be read or belongs to another watch leads to a fresh start. deploy_check_now shares
 * the fetch, the choice of the serving revision and the item, but works without a DeployPos.
 */
#include "pipelines/deploys/watcher.h"

#include <algorithm>

#include "core/unicode.h"
#include "pipelines/engine/invoke.h"
#include "pipelines/engine/pipeline_host.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::pipelines::deploys {

namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// A missing member succeeds and leaves out as it was, so the struct's default stands. A null is
// refused here, unlike in read_optional_text.
core::Status read_text_member(const Json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  if (it == object.end()) return {};
  if (!it->is_string()) return core::fail(std::string("“") + name + "” isn't a text");
  out = it->get<std::string>();
  return {};
}

// Missing and null both mean "no value" and leave out untouched, which lets the nulls written by
// optional_text and ordered_rev read back as absent.
core::Status read_optional_text(const Json& object, const char* name, std::optional<std::string>& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return core::fail(std::string("“") + name + "” isn't a text");
  out = it->get<std::string>();
  return {};
}

core::Result<Ctr> ctr_from_json(const Json& value) {
  if (!value.is_object()) return core::fail("a container isn't an object");
  Ctr c;
  if (auto s = read_text_member(value, "name", c.name); !s) return std::unexpected(s.error());
  if (auto s = read_text_member(value, "image", c.image); !s) return std::unexpected(s.error());
  if (auto s = read_optional_text(value, "digest", c.digest); !s) return std::unexpected(s.error());
  return c;
}

// Appends to out, so callers pass an empty list. On a wrong element the texts before it have
// already been added; read_deploy_pos drops the whole position in that case.
core::Status read_id_list(const Json& object, const char* name, std::vector<std::string>& out) {
  auto it = object.find(name);
  if (it == object.end()) return {};
  if (!it->is_array()) return core::fail(std::string("“") + name + "” isn't a list");
  for (const auto& e : *it) {
    if (!e.is_string()) return core::fail(std::string("“") + name + "” holds something else than texts");
    out.push_back(e.get<std::string>());
  }
  return {};
}

// The first 12 characters after the algorithm prefix: "sha256:0123456789abcdef" gives
// "0123456789ab". Without a colon the count starts at the front, and a shorter digest comes back
// whole.
std::string short_of(std::string_view digest) {
  const auto colon = digest.find(':');
  const auto rest = colon == std::string_view::npos ? digest : digest.substr(colon + 1);
  return std::string(rest.substr(0, 12));
}

// Trimming makes a setting of blanks count as empty, which deploy_image_matches takes as "no
// filter".
std::string trimmed_setting(const Json& settings, std::string_view key) {
  return std::string(core::trim_white_space(registry::text_setting(settings, key)));
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The container an item is about: the first that passes the filter, else the first.
const Ctr* chosen_container(const Rev& rev, const Json& settings) {
  for (const auto& c : rev.containers) {
    if (deploy_image_matches(settings, c.image)) return &c;
  }
  // The pointer leads into rev.containers, so rev has to outlive its use. Null only when the
  // revision lists no containers.
  return rev.containers.empty() ? nullptr : &rev.containers.front();
}

// The digest the platform reported goes before the one written in the image reference.
std::optional<std::string> digest_of(const Ctr& c) {
  if (c.digest) return c.digest;
  return split_image_ref(c.image).digest;
}

}  // namespace

std::string_view outcome_text(DeployOutcome outcome) {
  switch (outcome) {
    case DeployOutcome::Deployed:
      return "deployed";
    case DeployOutcome::Partial:
      return "partial";
    case DeployOutcome::Failed:
      return "failed";
    case DeployOutcome::RolledBack:
      return "rolledBack";
  }
  // Reached only by a value that none of the cases names.
  return "deployed";
}

Json containers_to_json(const std::vector<Ctr>& containers) {
  Json out = Json::array();
  for (const auto& c : containers) {
    out.push_back(Json{{"name", c.name}, {"image", c.image}, {"digest", optional_text(c.digest)}});
  }
  return out;
}

namespace {
// Same members as containers_to_json, but the ordered type keeps the order of insertion, so the
// stored text and rev_text come out the same for equal revisions.
core::OrderedJson ordered_containers(const std::vector<Ctr>& containers) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& c : containers) {
    core::OrderedJson o = core::OrderedJson::object();
    o["name"] = c.name;
    o["image"] = c.image;
    o["digest"] = c.digest ? core::OrderedJson(*c.digest) : core::OrderedJson();
    out.push_back(std::move(o));
  }
  return out;
}
core::OrderedJson ordered_rev(const Rev& rev) {
  core::OrderedJson o = core::OrderedJson::object();
  o["id"] = rev.id;
  o["name"] = rev.name;
  o["containers"] = ordered_containers(rev.containers);
  o["startedAt"] = rev.started_at ? core::OrderedJson(*rev.started_at) : core::OrderedJson();
  o["link"] = rev.link;
  o["traffic"] = rev.traffic ? core::OrderedJson(*rev.traffic) : core::OrderedJson();
  return o;
}
}  // namespace

// Writes the member names that rev_from_json reads, with null for absent values, so a revision
// survives the round trip.
Json rev_to_json(const Rev& rev) {
  return Json{{"id", rev.id},
              {"name", rev.name},
              {"containers", containers_to_json(rev.containers)},
              {"startedAt", optional_text(rev.started_at)},
              {"link", rev.link},
              {"traffic", rev.traffic ? Json(*rev.traffic) : Json()}};
}

// Flattens the nested result into the one variant that poll and deploy_check_now test: an error
// first, then a fetch, and what is left can only be Unsettled.
FetchResult fetch_result(std::expected<SettledFetch, engine::ApiError> fetched) {
  if (!fetched) return std::move(fetched.error());
  if (auto* fetch = std::get_if<RevisionFetch>(&*fetched)) return std::move(*fetch);
  return Unsettled{};
}

std::string rev_text(const Rev& rev) { return core::to_json_text(ordered_rev(rev)); }

PlacedName split_resource(std::string_view resource) {
  const auto slash = resource.find('/');
  if (slash == std::string_view::npos) return {{}, std::string(resource)};
  // Only the first slash splits: "prod/team/api" gives the place "prod" and the name "team/api".
  return {std::string(resource.substr(0, slash)), std::string(resource.substr(slash + 1))};
}

const Json& answer_member(const Json& object, std::string_view key) {
  // Static, so that a reference to it stays valid after the return. A found member is returned by
  // reference too and lives only as long as object does, so don't pass a temporary and keep the
  // result.
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

std::uint32_t add_share(std::uint32_t sum, std::uint64_t share) {
  // The share is capped before the addition, so the 64-bit sum can't wrap even for a huge share.
  // The second cap brings the total back into 32 bits: 4294967295 plus 1 stays 4294967295.
  const std::uint64_t total = static_cast<std::uint64_t>(sum) + std::min<std::uint64_t>(share, UINT32_MAX);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

// Lenient about what is missing, strict about types: absent members keep their defaults and
// unknown ones are ignored, while one member of a wrong type fails the whole revision.
core::Result<Rev> rev_from_json(const Json& value) {
  if (!value.is_object()) return core::fail("a revision isn't an object");
  Rev rev;
  if (auto s = read_text_member(value, "id", rev.id); !s) return std::unexpected(s.error());
  if (auto s = read_text_member(value, "name", rev.name); !s) return std::unexpected(s.error());
  if (auto s = read_text_member(value, "link", rev.link); !s) return std::unexpected(s.error());
  if (auto s = read_optional_text(value, "startedAt", rev.started_at); !s) return std::unexpected(s.error());
  if (auto it = value.find("traffic"); it != value.end() && !it->is_null()) {
    // Checked before the cast below, which would otherwise turn 4294967296 into 0, a share that
    // means "not serving". Negative and fractional numbers fail the unsigned test.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 4'294'967'295ull) {
      return core::fail("“traffic” isn't a whole number from 0 to 4294967295");
    }
    rev.traffic = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  if (auto it = value.find("containers"); it != value.end()) {
    if (!it->is_array()) return core::fail("“containers” isn't a list");
    for (const auto& c : *it) {
      auto read = ctr_from_json(c);
      if (!read) return std::unexpected(read.error());
      rev.containers.push_back(std::move(*read));
    }
  }
  return rev;
}

// Cuts from the right end inwards: first the digest after "@", then the tag. Nothing is validated,
// and an empty part differs from an absent one: "app:" has an empty tag, "app" has none.
ImageRef split_image_ref(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  ImageRef ref;
  std::string_view rest = trimmed;
  // The digest has to come off first, because its own colon, as in "sha256:ab", would otherwise be
  // taken for the start of a tag.
  if (auto at = trimmed.find('@'); at != std::string_view::npos) {
    ref.digest = std::string(trimmed.substr(at + 1));
    rest = trimmed.substr(0, at);
  }
  const auto slash = rest.rfind('/');
  const std::size_t last_start = slash == std::string_view::npos ? 0 : slash + 1;
  const auto colon = rest.rfind(':');
  // A colon before the last slash belongs to a registry port. In "host:5000/team/app" the last
  // part starts at 15 and the colon sits at 4, so there is no tag; with ":v1" added, the last
  // colon is at 18 and starts one.
  if (colon != std::string_view::npos && colon >= last_start) {
    ref.tag = std::string(rest.substr(colon + 1));
    ref.repository = std::string(rest.substr(0, colon));
  } else {
    ref.repository = std::string(rest);
  }
  return ref;
}

// Both filters have to pass, and an empty one lets everything through. With a tag filter set, an
// image without a tag is refused, since there is nothing to match.
bool deploy_image_matches(const Json& settings, std::string_view image) {
  const ImageRef ref = split_image_ref(image);
  const std::string repository = trimmed_setting(settings, "repository");
  const std::string tags = trimmed_setting(settings, "tags");
  if (!repository.empty()) {
    // The repository is tried in up to three forms, so a short pattern also finds the full name.
    // "docker.io/library/nginx" is tried as such, as "library/nginx" and as "nginx".
    std::vector<std::string> candidates = {ref.repository};
    if (auto slash = ref.repository.find('/'); slash != std::string::npos) {
      const std::string host = ref.repository.substr(0, slash);
      // The first part counts as a registry host only with a dot, a port colon or the name
      // "localhost". "team/nginx" therefore keeps its "team/" and doesn't match the pattern
      // "nginx".
      if (host.find_first_of(".:") != std::string::npos || host == "localhost") {
        candidates.push_back(ref.repository.substr(slash + 1));
      }
    }
    // Looks at the last candidate, which is the form without a host if one was found. The 8 is the
    // length of "library/".
    if (candidates.back().starts_with("library/")) candidates.push_back(candidates.back().substr(8));
    const bool any = std::any_of(candidates.begin(), candidates.end(),
                                 [&](const std::string& c) { return registry::matches_any_pattern(repository, c); });
    if (!any) return false;
  }
  if (!tags.empty()) {
    if (!ref.tag) return false;
    if (!registry::matches_any_pattern(tags, *ref.tag)) return false;
  }
  return true;
}

// Short name for people: the last path part with the tag, the shortened digest, or both. Only the
// digest reported for the container is shown; one that stands only in the image text is left out.
std::string container_label(const Ctr& container) {
  const ImageRef ref = split_image_ref(container.image);
  const auto slash = ref.repository.rfind('/');
  const std::string name = slash == std::string::npos ? ref.repository : ref.repository.substr(slash + 1);
  std::optional<std::string> shorter;
  if (container.digest) shorter = short_of(*container.digest);
  if (ref.tag && shorter) return name + ":" + *ref.tag + " (" + *shorter + ")";
  if (ref.tag) return name + ":" + *ref.tag;
  if (shorter) return name + "@" + *shorter;
  return name;
}

// Gives the revision with the largest share, or null when the list is empty or all shares are 0.
// The pointer leads into the given vector, which has to stay alive and unchanged while it is used.
const Rev* pick_serving_revision(const std::vector<Rev>& revisions) {
  const Rev* best = nullptr;
  for (const auto& rev : revisions) {
    if (rev.traffic && *rev.traffic == 0) continue;
    if (!best) {
      best = &rev;
      continue;
    }
    // A revision without a traffic figure counts as taking everything, so it beats one with 90.
    const std::uint32_t share = rev.traffic.value_or(100);
    const std::uint32_t best_share = best->traffic.value_or(100);
    if (share != best_share) {
      if (share > best_share) best = &rev;
      continue;
    }
    // Equal shares: the later start wins; one without a start loses; else the later in the list.
    if (rev.started_at && best->started_at) {
      // Starts are compared as text, which follows time only if the platform writes them in one
      // sortable form. With >= the later entry in the list wins when both starts are equal.
      if (*rev.started_at >= *best->started_at) best = &rev;
    } else if (rev.started_at || !best->started_at) {
      best = &rev;
    }
  }
  return best;
}

// Keeps the list free of duplicates and ordered by last use, so the front is the id to drop when
// it grows past the limit. id mustn't refer to an element of list, because the erase comes before
// the copy.
void remember_id(std::vector<std::string>& list, const std::string& id) {
  std::erase(list, id);
  list.push_back(id);
  while (list.size() > kMostRememberedIds) list.erase(list.begin());
}

// One malformed member voids the whole position, and poll then starts over with a silent baseline
// instead of working from half a memory. Missing members keep their defaults.
std::optional<DeployPos> read_deploy_pos(std::string_view text) {
  auto parsed = core::parse_json(text, core::JsonReadOptions{core::DuplicateMembers::Refused});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  DeployPos pos;
  if (!read_text_member(o, "watch", pos.watch)) return std::nullopt;
  if (auto it = o.find("started"); it != o.end()) {
    if (!it->is_boolean()) return std::nullopt;
    pos.started = it->get<bool>();
  }
  if (auto it = o.find("current"); it != o.end() && !it->is_null()) {
    auto rev = rev_from_json(*it);
    if (!rev) return std::nullopt;
    pos.current = std::move(*rev);
  }
  if (!read_id_list(o, "past", pos.past) || !read_id_list(o, "shared", pos.shared) ||
      !read_id_list(o, "failed", pos.failed)) {
    return std::nullopt;
  }
  if (auto it = o.find("scratch"); it != o.end()) pos.scratch = *it;
  return pos;
}

std::string deploy_pos_text(const DeployPos& pos) {
  core::OrderedJson o = core::OrderedJson::object();
  o["watch"] = pos.watch;
  o["started"] = pos.started;
  o["current"] = pos.current ? ordered_rev(*pos.current) : core::OrderedJson();
  o["past"] = pos.past;
  o["shared"] = pos.shared;
  o["failed"] = pos.failed;
  // Goes through text because scratch is a Json and the rest an OrderedJson.
  o["scratch"] = core::OrderedJson::parse(core::to_json_text(pos.scratch));
  return core::to_json_text(o);
}

// Builds the item for an event that is already decided; it applies no filter itself. The settings
// only choose which container the item speaks about, and without containers the label falls back
// to the revision's name.
Json deploy_event_item(const DeploySource& source, const Json& settings, const DeployEvent& event) {
  const std::string service = source.service_name(settings);
  const Ctr* chosen = chosen_container(event.rev, settings);
  const std::string label = chosen ? container_label(*chosen) : event.rev.name;
  const Ctr* previous = nullptr;
  if (event.previous && !event.previous->containers.empty()) {
    // Compares like with like when a revision has several containers: the previous image is that
    // of the container with the same name, else the first one.
    const std::string wanted = chosen ? chosen->name : std::string();
    for (const auto& c : event.previous->containers) {
      if (c.name == wanted) {
        previous = &c;
        break;
      }
    }
    if (!previous) previous = &event.previous->containers.front();
  }
  const std::string platform(source.platform);
  std::string text;
  switch (event.outcome) {
    case DeployOutcome::Deployed:
      text = service + " on " + platform + ": now " + label;
      break;
    case DeployOutcome::Partial:
      text = service + " on " + platform + ": " + label + " gets " + std::to_string(event.rev.traffic.value_or(0)) +
             "% of the traffic";
      break;
    case DeployOutcome::Failed:
      text = service + " on " + platform + ": deploying " + label + " failed";
      break;
    case DeployOutcome::RolledBack:
      text = service + " on " + platform + ": deploying " + label + " failed and was rolled back";
      break;
  }
  // Only a full deployment names the old version in its text; the previous… members below are
  // filled for the other outcomes as well.
  if (event.outcome == DeployOutcome::Deployed && previous) text += " (was " + container_label(*previous) + ")";
  if (event.earlier_version) text += ", back to an earlier version";
  if (event.reason) text += ": " + *event.reason;

  const auto digest = chosen ? digest_of(*chosen) : std::nullopt;
  const auto previous_digest = previous ? digest_of(*previous) : std::nullopt;
  const ImageRef ref = chosen ? split_image_ref(chosen->image) : ImageRef{};
  return Json{
      {"cloud", source.cloud},
      {"platform", source.platform},
      {"service", service},
      {"where", source.service_where(settings)},
      {"outcome", outcome_text(event.outcome)},
      {"image", chosen ? Json(chosen->image) : Json()},
      {"repository", ref.repository},
      {"tag", optional_text(ref.tag)},
      {"digest", optional_text(digest)},
      {"shortDigest", digest ? Json(short_of(*digest)) : Json()},
      {"images", containers_to_json(event.rev.containers)},
      {"revision", event.rev.name},
      {"startedAt", optional_text(event.rev.started_at)},
      {"traffic", event.rev.traffic ? Json(*event.rev.traffic) : Json()},
      {"previousImage", previous ? Json(previous->image) : Json()},
      {"previousDigest", optional_text(previous_digest)},
      {"previousShort", previous_digest ? Json(short_of(*previous_digest)) : Json()},
      {"previousRevision", event.previous ? Json(event.previous->name) : Json()},
      {"earlierVersion", event.earlier_version},
      {"reason", optional_text(event.reason)},
      {"link", event.rev.link.empty() ? Json() : Json(event.rev.link)},
      {"text", text},
  };
}

// source is kept as a reference and has to outlive the watch. The memory key is built from account
// before account is moved away, which holds because memory_key_ is declared ahead of account_ in
// the class.
DeployWatch::DeployWatch(const DeploySource& source, Json settings, const std::string& node_key,
                         std::optional<std::string> account, std::shared_ptr<engine::PipelineHost> host)
    : source_(source),
      settings_(std::move(settings)),
      memory_key_("deploys/" + node_key + "/" + account.value_or("")),
      account_(std::move(account)),
      host_(std::move(host)) {}

// The hold is cleared by the next poll and not by time passing, so the time given here can already
// be in the past.
std::optional<std::uint64_t> DeployWatch::retry_at() {
  if (hold_) return hold_until_;
  return std::nullopt;
}

engine::TriggerItems DeployWatch::poll(std::uint64_t now_ms) {
  // While the hold lasts, the platform isn't asked and the stored position stays as it is; the
  // caller gets the same message again.
  if (hold_ && now_ms < hold_until_) return core::fail(hold_message_);
  hold_ = false;
  if (!account_) return core::fail("Connect this trigger to an account for " + std::string(source_.platform) + ".");
  const std::string watch = std::string(source_.key) + "|" + source_.watch_key(settings_);
  DeployPos pos;
  if (auto stored = host_->read_cursor(memory_key_)) {
    // A position of another watch is ignored, since its ids say nothing about the service watched
    // now.
    if (auto read = read_deploy_pos(*stored); read && read->watch == watch) pos = std::move(*read);
  }
  // Also true when nothing usable was stored: pos.watch is then still empty, while watch holds at
  // least the "|".
  if (pos.watch != watch) {
    pos = DeployPos{};
    pos.watch = watch;
  }
  // The source may change pos.scratch. That is why the position is saved on an error and on an
  // unsettled answer too, with the remembered ids unchanged.
  auto fetched = source_.fetch_revisions(*host_, *account_, settings_, now_ms, pos.scratch);
  if (auto* error = std::get_if<engine::ApiError>(&fetched)) {
    host_->save_trigger_position(memory_key_, deploy_pos_text(pos));
    if (error->status == 429) {
      std::uint64_t wait = 60'000;
      // The platform's own wait is kept between one second and one day: 300 ms becomes 1000, two
      // days become 86400000. Without a stated wait it is one minute.
      if (error->kind == engine::ApiErrorKind::Wait) wait = std::clamp<std::uint64_t>(error->wait_ms, 1'000, 86'400'000);
      hold_ = true;
      hold_until_ = now_ms + wait;
      hold_message_ = std::string(source_.platform) + " asked Talvick to slow down: " + error->message;
      return core::fail(hold_message_);
    }
    return core::fail(error->message);
  }
  if (std::holds_alternative<Unsettled>(fetched)) {
    host_->save_trigger_position(memory_key_, deploy_pos_text(pos));
    // Returned before started is set, so an unsettled answer never serves as the baseline.
    return std::vector<Json>{};
  }
  const RevisionFetch& fetch = std::get<RevisionFetch>(fetched);
  // A switch is on only as the boolean true; a missing one or a text such as "true" counts as off.
  const auto on = [&](const char* key) {
    auto it = settings_.is_object() ? settings_.find(key) : settings_.end();
    return settings_.is_object() && it != settings_.end() && it->is_boolean() && it->get<bool>();
  };
  const bool partial_on = on("partial");
  const bool failures_on = on("failures");
  // Read before it is set below: during the first settled check it is false, so ids are noted
  // without events.
  const bool started = pos.started;

  std::vector<DeployEvent> events;
  if (const Rev* serving = pick_serving_revision(fetch.revisions)) {
    if (!pos.current || pos.current->id != serving->id) {
      // Has to run before the lines below: the event needs the old pos.current, and the test for
      // an earlier version needs pos.past while it still holds the serving id.
      if (started) events.push_back({*serving, pos.current, std::nullopt, contains(pos.past, serving->id)});
      if (pos.current) remember_id(pos.past, pos.current->id);
      // The serving revision is never in past at the same time. Going back from 2 to 1, past turns
      // from ["1"] into ["1","2"] and then ["2"].
      std::erase(pos.past, serving->id);
      // Noted as shared too, so a revision that later drops from serving to a smaller share isn't
      // reported as partial.
      remember_id(pos.shared, serving->id);
    }
    // Replaced even when the id is the same, so a changed name, link or share is what the next
    // event shows as previous.
    pos.current = *serving;
  }
  for (const auto& rev : fetch.revisions) {
    // Without a traffic figure there is no sign of a split, so such a revision is no partial
    // deployment.
    if (!rev.traffic || *rev.traffic == 0) continue;
    if (pos.current && rev.id == pos.current->id) continue;
    if (contains(pos.shared, rev.id) || contains(pos.past, rev.id)) continue;
    if (partial_on && started) {
      events.push_back({rev, pos.current, std::nullopt, false, DeployOutcome::Partial});
    }
    // Noted even with the switch off; turning it on later doesn't bring up old splits.
    remember_id(pos.shared, rev.id);
  }
  for (const auto& failure : fetch.failures) {
    if (contains(pos.failed, failure.id)) continue;
    if (failures_on && started) {
      events.push_back({failure.rev, pos.current,
                        failure.reason.empty() ? std::nullopt : std::optional<std::string>(failure.reason), false,
                        failure.outcome});
    }
    remember_id(pos.failed, failure.id);
  }
  pos.started = true;
  // Saved before the items are built and for all events, including those the filter drops below.
  // The next check therefore doesn't raise them again.
  host_->save_trigger_position(memory_key_, deploy_pos_text(pos));

  std::vector<Json> items;
  for (const auto& e : events) {
    // One passing container is enough, and chosen_container then picks the first such one for the
    // item. A revision without containers never passes.
    const bool passes = std::any_of(e.rev.containers.begin(), e.rev.containers.end(),
                                    [&](const Ctr& c) { return deploy_image_matches(settings_, c.image); });
    if (passes) items.push_back(deploy_event_item(source_, settings_, e));
  }
  if (items.size() > kMostDeployItems) {
    // Keeps the end of the list: of 12 items the first 2 go. The cap comes after the filter, so
    // dropped events take no place.
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(items.size() - kMostDeployItems));
  }
  return items;
}

registry::StepOutcome deploy_check_now(const registry::StepContext& context, const Json& settings, const Json& input,
                                       const DeploySource& source) {
  // Input from an earlier step goes through unchanged, without an account and without asking the
  // platform.
  if (!input.is_null()) return registry::StepOutput{input, std::nullopt};
  const std::string platform(source.platform);
  if (!context.account) {
    return registry::StepFailed{registry::not_retryable("Connect this trigger to an account for " + platform + ".")};
  }
  // Thrown away after the call, so a manual run leaves the trigger's memory alone.
  Json scratch;
  auto fetched = source.fetch_revisions(engine::pipeline_host(context), *context.account, settings,
                                        static_cast<std::uint64_t>(context.now_ms), scratch);
  if (auto* error = std::get_if<engine::ApiError>(&fetched)) return registry::StepFailed{engine::step_error_from_api(*error)};
  if (std::holds_alternative<Unsettled>(fetched)) {
    return registry::StepFailed{
        registry::not_retryable(platform + " is in the middle of a change. Try again in a minute.")};
  }
  const auto& fetch = std::get<RevisionFetch>(fetched);
  const Rev* serving = pick_serving_revision(fetch.revisions);
  if (!serving) return registry::StepFailed{registry::not_retryable("Nothing is getting traffic here yet.")};
  // With only the revision given, the event has no previous one and counts as deployed. Unlike in
  // poll, the image filter doesn't hold the item back.
  return registry::StepOutput{deploy_event_item(source, settings, DeployEvent{*serving}), std::nullopt};
}

}  // namespace talvick::pipelines::deploys
