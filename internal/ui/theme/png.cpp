/*
 * Collects the PNG bytes that the image writer hands out piece by piece in a string; a zero return
 * or an empty result becomes an error.
 */
#include "internal/ui/theme/png.h"

#include <stb_image_write.h>

namespace theme {

core::Result<std::string> EncodePNG(const std::uint8_t* rgba, int width, int height) {
  std::string out;
  auto write = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), std::size_t(size));
  };
  if (stbi_write_png_to_func(write, &out, width, height, 4, rgba, width * 4) == 0 || out.empty()) {
    return core::Fail("png: encoding failed");
  }
  return out;
}

}  // namespace theme
