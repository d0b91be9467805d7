/*
 * Checks that pixels survive encoding and decoding unchanged, and that unusable input gives no
 * value.
 */
#include "shell/image.h"

#include <gtest/gtest.h>

namespace talvick::shell {
namespace {

TEST(Image, PngRoundTripKeepsPixelsAndAlpha) {
  // Width and height differ, so swapping them would show.
  Image image{std::string(), 3, 2};
  for (int i = 0; i < 6; ++i) {
    image.rgba += char(10 * i);
    image.rgba += char(20 + i);
    image.rgba += char(200 - i);
    // Only the first pixel is transparent, which shows whether alpha is kept for each pixel.
    image.rgba += char(i == 0 ? 0 : 255);
  }
  auto png = encode_png(image);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  auto back = decode_image(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->rgba, image.rgba);
}

TEST(Image, NotAnImage) {
  EXPECT_FALSE(decode_image("").has_value());
  EXPECT_FALSE(decode_image("definitely not a png").has_value());
  EXPECT_FALSE(read_image_file("/nonexistent/icon.png").has_value());
  // Three bytes cannot fill 2 by 2 pixels, which need 16.
  EXPECT_FALSE(encode_png(Image{"abc", 2, 2}).has_value());
}

}  // namespace
}  // namespace talvick::shell
