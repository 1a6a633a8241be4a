/*
 * Recognises an image by its first bytes and decodes it from memory into RGBA pixels with
 * premultiplied alpha. DecodeImage first calls ReadImageHeader, then picks the decoder by the
 * format name found there; BMP is recognised but has no decoder. Each decoder checks the
 * dimensions against maxPixels before it allocates pixels, and returns the library's failure as a
 * text prefixed with the format. PNG and WebP pixels go through premultiply, while JPEG and GIF
 * produce only opaque or all-zero pixels and need no such step.
 */
#include "internal/ui/theme/imagefile.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

namespace theme {

namespace {

std::uint32_t be32(const unsigned char* p) {
  // The bytes are widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
  // would not fit a signed int.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t le16(const unsigned char* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; }
// Assembled unsigned and then converted, so the top bit becomes the sign: FC FF FF FF gives -4.
std::int32_t le32(const unsigned char* p) {
  return std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                      std::uint32_t(p[3]) << 24);
}

bool startsWith(std::string_view b, std::string_view sig) { return b.substr(0, sig.size()) == sig; }

// Adding 127 rounds to the nearest value: 200 at alpha 128 gives (25600 + 127) / 255 = 100. Alpha
// 0 turns the colour to 0, and opaque pixels are skipped as they would not change.
void premultiply(std::vector<std::uint8_t>& px) {
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
    const unsigned a = px[i + 3];
    if (a == 255) continue;
    for (int k = 0; k < 3; k++) px[i + k] = std::uint8_t((px[i + k] * a + 127) / 255);
  }
}

// Zero dimensions are refused along with large ones. The callers pass values of at most 32 bits,
// so the product cannot overflow 64 bits.
bool tooLarge(std::uint64_t w, std::uint64_t h, std::uint64_t maxPixels) {
  return w == 0 || h == 0 || w * h > maxPixels;
}

core::Error sizeError() { return core::Error("image: dimensions exceed the supported range"); }

// ---- JPEG ----

struct jpegError {
  // Must stay the first member: the callbacks receive a pointer to mgr and cast it to the whole
  // struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool truncated = false;
  char text[JMSG_LENGTH_MAX] = {};
};

// libjpeg does not expect error_exit to return, so this saves the message and jumps back into
// jpegRead. The jump runs no destructors, so nothing between here and the setjmp may own resources
// through a local object.
void jpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegError*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}

void jpegMessage(j_common_ptr c, int level) {
  // A file that ends early is padded by the decoder with grey; count it as
  // the error it is. Other warnings are tolerated, and nothing is printed.
  if (level == -1 && c->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<jpegError*>(c->err)->truncated = true;
}

// Reads the header, and with `out` the whole image. Returns an empty text
// on success, else the decoder's message.
std::string jpegRead(std::string_view bytes, ImageHeader* hdr, RGBAImage* out, std::uint64_t maxPixels) {
  // Zeroed so that the destroy call in the error branch also works when jpeg_create_decompress
  // itself fails.
  jpeg_decompress_struct cinfo{};
  jpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.mgr.emit_message = jpegMessage;
  // Reached a second time when jpegFail jumps. It has to be set before the first libjpeg call that
  // can fail.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::string("jpeg: ") + err.text;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), (unsigned long)bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  hdr->Format = "jpeg";
  hdr->Width = int(cinfo.image_width);
  hdr->Height = int(cinfo.image_height);
  // A header-only call ends here, before the size check, so ReadImageHeader can pass 0 as
  // maxPixels.
  if (out == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  if (tooLarge(cinfo.image_width, cinfo.image_height, maxPixels)) {
    jpeg_destroy_decompress(&cinfo);
    return sizeError().Message();
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // libjpeg turns YCCK into CMYK but neither into RGB, so both are fetched as CMYK and converted
  // below. Either output has four bytes per pixel, so the same buffer fits.
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  const std::size_t w = cinfo.output_width, h = cinfo.output_height;
  out->Width = int(w);
  out->Height = int(h);
  out->Pixels.resize(w * h * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    // output_scanline is the next row to be written, and jpeg_read_scanlines advances it.
    JSAMPROW dst = &out->Pixels[std::size_t(cinfo.output_scanline) * w * 4];
    jpeg_read_scanlines(&cinfo, &dst, 1);
    if (err.truncated) break;
  }
  if (cmyk) {
    // Adobe's files store the inks inverted, which is what the common
    // case (an Adobe marker) means here.
    const bool inverted = cinfo.saw_Adobe_marker;
    for (std::size_t i = 0; i < out->Pixels.size(); i += 4) {
      unsigned c = out->Pixels[i], m = out->Pixels[i + 1], y = out->Pixels[i + 2], k = out->Pixels[i + 3];
      // Brings plain inks to the inverted sense, where 255 means no ink, so one formula serves
      // both: c = 55 and k = 127 become 200 and 128, giving red 200 * 128 / 255 = 100.
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      out->Pixels[i] = std::uint8_t(c * k / 255);
      out->Pixels[i + 1] = std::uint8_t(m * k / 255);
      out->Pixels[i + 2] = std::uint8_t(y * k / 255);
      out->Pixels[i + 3] = 255;
    }
  }
  // Destroyed without jpeg_finish_decompress, which raises an error of its own when rows are still
  // unread.
  if (err.truncated) {
    jpeg_destroy_decompress(&cinfo);
    return "jpeg: the image data ends early";
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return {};
}

// ---- GIF ----

struct gifReader {
  std::string_view bytes;
  std::size_t off = 0;
};

// off never passes the end, so the subtraction cannot wrap. At the end of the data the count comes
// out short, which giflib treats as a read error.
int gifRead(GifFileType* g, GifByteType* buf, int n) {
  auto* r = static_cast<gifReader*>(g->UserData);
  std::size_t k = std::min<std::size_t>(std::size_t(n), r->bytes.size() - r->off);
  std::memcpy(buf, r->bytes.data() + r->off, k);
  r->off += k;
  return int(k);
}

// giflib has no text for some of its codes (0 among them).
std::string gifText(int code) {
  const char* s = GifErrorString(code);
  return std::string("gif: ") + (s != nullptr ? s : "damaged image data");
}

// Decodes only the first image and places it on a canvas of the logical screen's size.
core::Result<RGBAImage> decodeGIF(std::string_view bytes, std::uint64_t maxPixels) {
  gifReader reader{bytes};
  int code = 0;
  GifFileType* g = DGifOpen(&reader, gifRead, &code);
  if (g == nullptr) return core::Fail(gifText(code));
  // Closes the file on each return path. It is declared after reader and so runs before reader
  // goes away, and after the error text of a return has been built from g->Error.
  struct closer {
    GifFileType* g;
    ~closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } close{g};
  auto gifError = [&] { return core::Error(gifText(g->Error)); };
  if (tooLarge(std::uint64_t(g->SWidth), std::uint64_t(g->SHeight), maxPixels)) return core::Fail(sizeError());
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return core::Fail(gifError());
    if (type == TERMINATE_RECORD_TYPE) return core::Fail("gif: no image found");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext = 0;
      GifByteType* data = nullptr;
      if (DGifGetExtension(g, &ext, &data) == GIF_ERROR) return core::Fail(gifError());
      // data[0] is the block's length, bit 0 of data[1] says whether a transparent colour exists,
      // and data[4] is its index. A later control block replaces the earlier setting.
      if (ext == GRAPHICS_EXT_FUNC_CODE && data != nullptr && data[0] >= 4) {
        transparent = (data[1] & 1) ? int(data[4]) : -1;
      }
      // The remaining sub-blocks have to be read through before the next record can be found.
      while (data != nullptr) {
        if (DGifGetExtensionNext(g, &data) == GIF_ERROR) return core::Fail(gifError());
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return core::Fail(gifError());
    const GifImageDesc& d = g->Image;
    const ColorMapObject* cmap = d.ColorMap != nullptr ? d.ColorMap : g->SColorMap;
    if (cmap == nullptr) return core::Fail("gif: no color table");
    // The image has its own size apart from the canvas, and it sets the line buffer and the number
    // of rows to decode.
    if (tooLarge(std::uint64_t(d.Width), std::uint64_t(d.Height), maxPixels)) return core::Fail(sizeError());
    RGBAImage img;
    img.Width = g->SWidth;
    img.Height = g->SHeight;
    // Zero is transparent, so parts of the canvas that the image does not cover stay clear.
    img.Pixels.assign(std::size_t(img.Width) * img.Height * 4, 0);
    std::vector<GifPixelType> line(std::size_t(d.Width));
    // Interlaced rows arrive in four passes. With a height of 10 these are rows 0 and 8, then 4,
    // then 2 and 6, then 1, 3, 5, 7 and 9.
    static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    for (int p = 0; p < passes; p++) {
      for (int y = d.Interlace ? start[p] : 0; y < d.Height; y += d.Interlace ? step[p] : 1) {
        // Each row is decoded even when it falls outside the canvas, because the data can only be
        // read in sequence.
        if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return core::Fail(gifError());
        const int cy = d.Top + y;
        if (cy < 0 || cy >= img.Height) continue;
        for (int x = 0; x < d.Width; x++) {
          const int cx = d.Left + x;
          if (cx < 0 || cx >= img.Width) continue;
          const int idx = line[std::size_t(x)];
          // Tested before the table bound, so a transparent index beyond the colour table is
          // accepted.
          if (idx == transparent) continue;
          if (idx >= cmap->ColorCount) return core::Fail("gif: invalid pixel value");
          std::uint8_t* o = &img.Pixels[(std::size_t(cy) * img.Width + cx) * 4];
          o[0] = cmap->Colors[idx].Red;
          o[1] = cmap->Colors[idx].Green;
          o[2] = cmap->Colors[idx].Blue;
          o[3] = 255;
        }
      }
    }
    return img;
  }
}

// ---- PNG ----

core::Result<RGBAImage> decodePNG(std::string_view bytes, std::uint64_t maxPixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return core::Fail(std::string("png: ") + image.message);
  }
  if (tooLarge(image.width, image.height, maxPixels)) {
    // Needed here because reading stops early; png_image_finish_read releases the image itself.
    png_image_free(&image);
    return core::Fail(sizeError());
  }
  // Has libpng convert whatever the file holds to 8-bit RGBA. It is set before PNG_IMAGE_SIZE,
  // which computes the buffer size from it.
  image.format = PNG_FORMAT_RGBA;
  RGBAImage img;
  img.Width = int(image.width);
  img.Height = int(image.height);
  img.Pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, img.Pixels.data(), 0, nullptr)) {
    return core::Fail(std::string("png: ") + image.message);
  }
  premultiply(img.Pixels);
  return img;
}

}  // namespace

core::Result<ImageHeader> ReadImageHeader(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n")) {
    // The signature takes 8 bytes and the chunk length 4, so the type is at 12, the width at 16
    // and the height at 20, ending at 24.
    if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return core::Fail("png: invalid format: no header chunk");
    const std::uint32_t w = be32(b + 16), h = be32(b + 20);
    if (w > 0x7fffffff || h > 0x7fffffff) return core::Fail("png: invalid format: dimension overflow");
    return ImageHeader{"png", int(w), int(h)};
  }
  if (startsWith(bytes, "\xff\xd8")) {
    ImageHeader h;
    if (std::string e = jpegRead(bytes, &h, nullptr, 0); !e.empty()) return core::Fail(e);
    return h;
  }
  if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) {
    if (bytes.size() < 10) return core::Fail("gif: unexpected EOF");
    return ImageHeader{"gif", int(le16(b + 6)), int(le16(b + 8))};
  }
  if (startsWith(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") {
    WebPBitstreamFeatures f{};
    if (WebPGetFeatures(b, bytes.size(), &f) != VP8_STATUS_OK) return core::Fail("webp: invalid format");
    return ImageHeader{"webp", f.width, f.height};
  }
  if (startsWith(bytes, "BM")) {
    if (bytes.size() < 26) return core::Fail("bmp: unexpected EOF");
    const std::int32_t w = le32(b + 18), h = le32(b + 22);
    // A negative height marks rows stored top-down, so its magnitude is reported: -4 gives 4. The
    // lowest 32-bit value has no positive counterpart and becomes 0x7fffffff.
    return ImageHeader{"bmp", int(w), h < 0 ? int(-std::int64_t(h) > 0x7fffffff ? 0x7fffffff : -h) : int(h)};
  }
  return core::Fail("image: unknown format");
}

core::Result<RGBAImage> DecodeImage(std::string_view bytes, std::uint64_t maxPixels) {
  auto hdr = ReadImageHeader(bytes);
  if (!hdr) return core::Fail(hdr.error());
  if (hdr->Format == "png") return decodePNG(bytes, maxPixels);
  if (hdr->Format == "gif") return decodeGIF(bytes, maxPixels);
  if (hdr->Format == "jpeg") {
    RGBAImage img;
    ImageHeader h;
    if (std::string e = jpegRead(bytes, &h, &img, maxPixels); !e.empty()) return core::Fail(e);
    return img;
  }
  if (hdr->Format == "webp") {
    // WebP is checked here, before the buffer is sized from the header's dimensions.
    if (tooLarge(std::uint64_t(hdr->Width), std::uint64_t(hdr->Height), maxPixels)) return core::Fail(sizeError());
    RGBAImage img;
    img.Width = hdr->Width;
    img.Height = hdr->Height;
    img.Pixels.resize(std::size_t(img.Width) * img.Height * 4);
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (WebPDecodeRGBAInto(b, bytes.size(), img.Pixels.data(), img.Pixels.size(), img.Width * 4) == nullptr) {
      return core::Fail("webp: invalid or unsupported image data");
    }
    premultiply(img.Pixels);
    return img;
  }
  return core::Fail("image: no decoder for " + hdr->Format);
}

}  // namespace theme
