// The commands of the feed windows, the feed list, and the named feeds and tags.
#pragma once

#include "app/dispatch.h"

namespace talvick::app {

[[nodiscard]] Answer pipelines_feed_get(Invocation& in);
[[nodiscard]] Answer pipelines_feed_set_prefs(Invocation& in);
[[nodiscard]] Answer pipelines_feed_clear(Invocation& in);
[[nodiscard]] Answer pipelines_feed_rename(Invocation& in);
[[nodiscard]] Answer pipelines_feed_open_link(Invocation& in);
[[nodiscard]] Answer pipelines_feeds(Invocation& in);
[[nodiscard]] Answer pipelines_feed_open(Invocation& in);
[[nodiscard]] Answer pipelines_feed_labels(Invocation& in);
[[nodiscard]] Answer pipelines_feed_name_save(Invocation& in);
[[nodiscard]] Answer pipelines_feed_name_delete(Invocation& in);
[[nodiscard]] Answer pipelines_feed_tag_save(Invocation& in);
[[nodiscard]] Answer pipelines_feed_tag_delete(Invocation& in);

}  // namespace talvick::app
