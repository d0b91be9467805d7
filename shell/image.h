// Images the shell hands to windows and the tray: RGBA pixels, rows top-down.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvick::shell {

struct Image {
  std::string rgba;  // 4 bytes a pixel: red, green, blue, alpha
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A PNG (or any image format gdk-pixbuf reads) as RGBA; an image without alpha becomes opaque.
// None when the bytes are not an image.
[[nodiscard]] std::optional<Image> decode_image(std::string_view bytes);
// The same for a file; none when it is missing or unreadable.
[[nodiscard]] std::optional<Image> read_image_file(const std::filesystem::path& path);

// The image as PNG bytes (for the tray, whose host reads icons from files).
[[nodiscard]] std::optional<std::string> encode_png(const Image& image);

}  // namespace talvick::shell
