#include "pipelines/auth/providers.h"

#include <array>

namespace talvick::pipelines::auth {

namespace {

constexpr std::array<Provider, 20> kProviders{{
    {"google", "Google"},
    {"microsoft", "Microsoft"},
    {"asana", "Asana"},
    {"slack", "Slack"},
    {"telegram", "Telegram"},
    {"discord", "Discord"},
    {"github", "GitHub"},
    {"notion", "Notion"},
    {"todoist", "Todoist"},
    {"trello", "Trello"},
    {"instagram", "Instagram"},
    {"whatsapp", "WhatsApp"},
    {"x", "X"},
    {"aws", "AWS"},
    {"dockerhub", "Docker Hub"},
    {"ghcr", "GitHub Container Registry"},
    {"jira", "Jira"},
    {"linear", "Linear"},
    {"mail", "Email (IMAP/SMTP)"},
    {"fastmail", "Fastmail"},
}};

}  // namespace

std::vector<Provider> provider_catalog() { return {kProviders.begin(), kProviders.end()}; }

std::optional<Provider> find_provider(std::string_view id) {
  for (const auto& provider : kProviders)
    if (provider.id == id) return provider;
  return std::nullopt;
}

}  // namespace talvick::pipelines::auth
