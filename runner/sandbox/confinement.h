// The walls talvick-sandbox puts up around itself before it reads any work, and the self-check
// that refuses to run unless every one of them holds. It is started by the desktop with only its
// two pipes (and standard error for one diagnostic line), in a process group of its own, killed
// with its parent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvick::runner::sandbox {

// Address space, the same cap the desktop's job object set on Windows.
inline constexpr unsigned long long kAddressSpaceLimit = 201'326'592;
inline constexpr unsigned long long kDescriptorLimit = 16;

// The walls, by name; a test build may leave one out to show that the self-check notices.
enum class Wall { Descriptors, Limits, NoNewPrivs, Namespaces, Landlock, Seccomp };
[[nodiscard]] std::optional<Wall> wall_named(std::string_view name);

// Puts every wall up but `skip` (none in the shipped program). A wall that can't go up is left
// for the self-check to report; namespaces are taken only where the kernel allows them.
// `before_seccomp` starts the runner's threads: the system-call filter then holds for all of them,
// and none may be started later.
void enter_confinement(std::optional<Wall> skip, const std::function<void()>& before_seccomp);

// The reason the runner refuses to run, or none when it finds itself walled off.
[[nodiscard]] std::optional<std::string> confinement_problem();

}  // namespace talvick::runner::sandbox
