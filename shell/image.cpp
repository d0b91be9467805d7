/*
 * Converts encoded image bytes to tightly packed RGBA pixels and back through gdk-pixbuf. Reading
 * a file only fetches its bytes and passes them to the decoder, which feeds a loader and has the
 * resulting pixbuf copied into an Image. Encoding goes the other way, wrapping the pixels in a
 * pixbuf and saving that as PNG. Failures come back as an empty optional, and the GError text is
 * dropped.
 */
#include "shell/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "core/files.h"

namespace talvick::shell {

namespace {

std::optional<Image> from_pixbuf(GdkPixbuf* pixbuf) {
  if (!pixbuf) return std::nullopt;
  // Either branch yields one reference owned here, so the single unref at the end fits both.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  if (!rgba) return std::nullopt;
  Image image;
  image.width = std::uint32_t(gdk_pixbuf_get_width(rgba));
  image.height = std::uint32_t(gdk_pixbuf_get_height(rgba));
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.resize(std::size_t(image.width) * image.height * 4);
  // Rows are copied one by one because the pixbuf may pad them: at width 3 a row holds 12 pixel
  // bytes, but the stride can be larger.
  for (std::uint32_t row = 0; row < image.height; ++row) {
    std::memcpy(image.rgba.data() + std::size_t(row) * image.width * 4,
                pixels + std::size_t(row) * std::size_t(stride), std::size_t(image.width) * 4);
  }
  g_object_unref(rgba);
  return image;
}

}  // namespace

std::optional<Image> decode_image(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  std::optional<Image> out;
  // The loader owns this pixbuf, so its pixels must be copied out before the loader is released.
  if (ok) out = from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader));
  if (error) g_error_free(error);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return out;
}

std::optional<Image> read_image_file(const std::filesystem::path& path) {
  auto bytes = core::read_file(path);
  if (!bytes) return std::nullopt;
  return decode_image(*bytes);
}

std::optional<std::string> encode_png(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t(image.width) * image.height * 4) {
    return std::nullopt;
  }
  // The pixbuf borrows the pixels without copying them, so the image must outlive it; no destroy
  // callback is given.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      reinterpret_cast<const guchar*>(image.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
      int(image.width), int(image.height), int(image.width * 4), nullptr, nullptr);
  if (!pixbuf) return std::nullopt;
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  std::optional<std::string> out;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
    out = std::string(buffer, size);
    g_free(buffer);
  }
  if (error) g_error_free(error);
  g_object_unref(pixbuf);
  return out;
}

}  // namespace talvick::shell
