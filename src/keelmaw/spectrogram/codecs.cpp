// The platform codecs: PNG (libpng), JPEG (libjpeg-turbo) and GIF (giflib)
// decoding to premultiplied 16-bit RGBA, PNG encoding, and MP3 (libmpg123).
// Picture dimensions are checked from the header before any pixel buffer.
#include <cstdio>

#include <gif_lib.h>
#include <jpeglib.h>
#include <mpg123.h>
#include <png.h>

#include <csetjmp>
#include <cmath>
#include <cstring>

#include "core/format.hpp"
#include "keelmaw/spectrogram/spectrogram.hpp"

namespace tq::keelmaw::spectrogram {

namespace detail {

namespace {

// Zero and negative sizes are refused before the product is taken. The 64-bit parameters keep w *
// h exact for sides of up to 31 bits, the most PNG allows.
Status checkDims(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return Fail("image has no pixels");
  if (w * h > kMaxPixels) return Failf("image dimensions are too large: %dx%d exceeds %d pixels", w, h, kMaxPixels);
  return Ok();
}

// A complete PNG holds at least one bit per pixel of filtered data, and
// DEFLATE expands at most 1032 times: a header that declares more than the
// file could hold is refused before the pixel buffer exists.
constexpr double kDeflateMaxRatio = 1032;

// Work goes from cheap to costly: header, dimensions, plausibility of the data length, the sink's
// consent, and only then the pixel buffer. The whole picture is decoded at once and afterwards
// handed over row by row.
Status decodePNG(std::span<const uint8_t> data, RowSink& sink) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size()))
    return Failf("decode image config: %w", Error(std::string("png: ") + img.message));
  // This releases libpng's state on the early returns below, where the read was begun but not
  // finished.
  struct Free {
    png_image* i;
    ~Free() { png_image_free(i); }
  } free_{&img};
  if (auto st = checkDims(img.width, img.height); !st) return st;
  // A filtered row has one filter byte plus its pixels, at one bit each in the smallest case. A
  // 1000 by 1000 picture needs at least 126000 bytes; a file of 118 bytes could yield at most
  // 125872 by the test below and is refused, while 119 bytes pass.
  const double minRaw = double(img.height) * (1 + std::ceil(img.width / 8.0));
  if (minRaw > kDeflateMaxRatio * double(data.size()) + 4096)
    return Failf("decode image: %w", Error("png: image data too short for its dimensions"));
  // Begin comes before the allocation, so a sink that refuses the picture costs no pixel memory.
  if (auto st = sink.Begin("png", int(img.width), int(img.height)); !st) return st;
  // The format may be chosen only after the header has been read. It makes libpng convert to four
  // bytes a pixel, which the buffer size and the row stride below depend on.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(size_t(img.width) * img.height * 4);
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr))
    return Failf("decode image: %w", Error(std::string("png: ") + img.message));
  for (uint32_t y = 0; y < img.height; ++y) sink.Row(int(y), px.data() + size_t(y) * img.width * 4);
  return Ok();
}

// The manager must stay the first member: libjpeg hands back a pointer to it, and jpegFail casts
// that pointer to the whole struct.
struct JpegErr {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
};

void jpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->msg);
  // libjpeg does not expect error_exit to return, so control leaves by a jump to the stage now
  // running. That stage's setjmp call must still be on the stack.
  longjmp(e->jump, 1);
}

// Each stage sets its own jump point and keeps only plain data across it.
bool jpegHeader(std::span<const uint8_t> data, jpeg_decompress_struct* c, JpegErr* err) {
  // The error handler is installed before the decompressor is created, because creation can itself
  // report an error.
  c->err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpegFail;
  // The default handler prints warnings to stderr; this one drops them.
  err->mgr.output_message = [](j_common_ptr) {};
  if (setjmp(err->jump)) return false;
  jpeg_create_decompress(c);
  jpeg_mem_src(c, data.data(), (unsigned long)data.size());
  jpeg_read_header(c, TRUE);
  return true;
}

bool jpegPixels(jpeg_decompress_struct* c, JpegErr* err, uint8_t* rgb, uint8_t* rgba, RowSink* sink) {
  if (setjmp(err->jump)) return false;
  // jpeg_read_header sets a default output format, so the choice has to be made after it and
  // before decompression starts. RGB gives three bytes a pixel, which is the size of the rgb
  // buffer.
  c->out_color_space = JCS_RGB;
  jpeg_start_decompress(c);
  const size_t w = c->output_width;
  while (c->output_scanline < c->output_height) {
    // Reading a line advances output_scanline, so the row number is taken first.
    const int y = int(c->output_scanline);
    JSAMPROW row = rgb;
    jpeg_read_scanlines(c, &row, 1);
    for (size_t i = 0; i < w; ++i) {
      std::memcpy(rgba + 4 * i, rgb + 3 * i, 3);
      rgba[4 * i + 3] = 255;
    }
    // The same buffer is used for the next row, so a sink has to copy whatever it wants to keep.
    sink->Row(y, rgba);
  }
  jpeg_finish_decompress(c);
  return true;
}

// Row by row: only one row of pixels is held.
Status decodeJPEG(std::span<const uint8_t> data, RowSink& sink) {
  jpeg_decompress_struct c;
  // The destructor below also runs if creating the decompressor fails. Zeroed memory lets
  // jpeg_destroy_decompress see that nothing was allocated.
  std::memset(&c, 0, sizeof c);
  JpegErr err;
  struct Destroy {
    jpeg_decompress_struct* c;
    ~Destroy() { jpeg_destroy_decompress(c); }
  } destroy{&c};
  if (!jpegHeader(data, &c, &err)) return Failf("decode image config: %w", Error(std::string("jpeg: ") + err.msg));
  const int w = int(c.image_width), h = int(c.image_height);
  if (auto st = checkDims(w, h); !st) return st;
  if (auto st = sink.Begin("jpeg", w, h); !st) return st;
  // The row buffers live here and not in jpegPixels, since a longjmp out of that function would
  // skip their destructors.
  std::vector<uint8_t> rgb(size_t(w) * 3), rgba(size_t(w) * 4);
  if (!jpegPixels(&c, &err, rgb.data(), rgba.data(), &sink))
    return Failf("decode image: %w", Error(std::string("jpeg: ") + err.msg));
  return Ok();
}

// giflib has no text for some codes (a short read among them).
Error gifError(int code) {
  const char* text = GifErrorString(code);
  return Error(text ? std::string("gif: ") + text : Sprintf("gif: decoder error %d", code));
}

struct GifSource {
  std::span<const uint8_t> data;
  size_t pos = 0;
};

int gifRead(GifFileType* g, GifByteType* buf, int n) {
  auto* s = static_cast<GifSource*>(g->UserData);
  // The copy is limited to what is left, so pos cannot pass the end. With 10 bytes left and 255
  // requested, 10 are copied and returned, and giflib treats the short count as a read error.
  size_t k = std::min<size_t>(size_t(n), s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, k);
  s->pos += k;
  return int(k);
}

Status decodeGIF(std::span<const uint8_t> data, RowSink& sink) {
  GifSource src{data};
  int e = 0;
  GifFileType* g = DGifOpen(&src, gifRead, &e);
  if (g == nullptr) return Failf("decode image config: %w", gifError(e));
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e2 = 0;
      DGifCloseFile(g, &e2);
    }
  } closer{g};
  // The logical screen is checked here and the image's own size again further down, because the
  // two come from separate fields.
  if (auto st = checkDims(g->SWidth, g->SHeight); !st) return st;
  // Read up to the first image only: later frames are not needed.
  GifRecordType rec;
  int transparent = -1;
  for (;;) {
    if (DGifGetRecordType(g, &rec) == GIF_ERROR) return Failf("decode image: %w", gifError(g->Error));
    if (rec == TERMINATE_RECORD_TYPE) return Fail("decode image: gif: no image");
    if (rec == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return Failf("decode image: %w", gifError(g->Error));
      // ext[0] is the length of the data block, and a graphics control block needs four bytes
      // after it.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        DGifExtensionToGCB(ext[0], ext + 1, &gcb);
        // giflib gives -1 when the block declares no transparent colour, which matches no index.
        // If several such blocks come before the image, the last one counts.
        transparent = gcb.TransparentColor;
      }
      // An extension can have several data blocks. All must be read up to the null that ends them,
      // or the next record type would be taken from the middle of the extension.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return Failf("decode image: %w", gifError(g->Error));
      }
      continue;
    }
    if (rec != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return Failf("decode image: %w", gifError(g->Error));
    const int w = g->Image.Width, h = g->Image.Height;
    if (auto st = checkDims(w, h); !st) return st;
    // An image's own colour table takes precedence over the one shared by the file.
    ColorMapObject* map = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
    if (map == nullptr) return Fail("decode image: gif: no colour table");
    if (auto st = sink.Begin("gif", w, h); !st) return st;
    std::vector<GifPixelType> idx(static_cast<size_t>(w));
    std::vector<uint8_t> rgba(size_t(w) * 4);
    auto row = [&](int y) -> Status {
      if (DGifGetLine(g, idx.data(), w) == GIF_ERROR) return Failf("decode image: %w", gifError(g->Error));
      std::fill(rgba.begin(), rgba.end(), 0);  // transparent black
      for (size_t i = 0; i < idx.size(); ++i) {
        const int k = idx[i];
        // A pixel value may exceed the colour table, and reading Colors with it would run past the
        // end. Such pixels stay transparent, as do those of the transparent colour; this is why
        // the row is cleared first.
        if (k == transparent || k >= map->ColorCount) continue;
        const GifColorType& col = map->Colors[k];
        rgba[4 * i] = col.Red;
        rgba[4 * i + 1] = col.Green;
        rgba[4 * i + 2] = col.Blue;
        rgba[4 * i + 3] = 255;
      }
      sink.Row(y, rgba.data());
      return Ok();
    };
    // Interlaced rows are stored in four passes. For a height of 10 they arrive as 0, 8, 4, 2, 6,
    // 1, 3, 5, 7, 9, so a sink must place rows by y and not by order of arrival.
    if (g->Image.Interlace) {
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < h; y += step[pass])
          if (auto st = row(y); !st) return st;
    } else {
      for (int y = 0; y < h; ++y)
        if (auto st = row(y); !st) return st;
    }
    return Ok();
  }
}

}  // namespace

// The format is chosen by the leading bytes alone. Each length test comes before its comparison,
// so very short input falls through to the unknown format error.
Status decodePictureRows(std::span<const uint8_t> d, RowSink& sink) {
  if (d.size() >= 8 && std::memcmp(d.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return decodePNG(d, sink);
  if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return decodeJPEG(d, sink);
  if (d.size() >= 6 && (std::memcmp(d.data(), "GIF87a", 6) == 0 || std::memcmp(d.data(), "GIF89a", 6) == 0))
    return decodeGIF(d, sink);
  return Failf("decode image config: %w", Error("image: unknown format"));
}

Result<Picture> decodePicture(std::span<const uint8_t> d) {
  // This sink gathers the rows into one picture. Begin must run before Row, since it sets the
  // width and allocates the buffer that Row writes into.
  struct Whole : RowSink {
    Picture p;
    Status Begin(const std::string& format, int width, int height) override {
      p = Picture{format, width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
      return Ok();
    }
    void Row(int y, const uint8_t* rgba) override {
      std::memcpy(p.rgba.data() + size_t(y) * size_t(p.width) * 4, rgba, size_t(p.width) * 4);
    }
  } whole;
  if (auto st = decodePictureRows(d, whole); !st) return std::unexpected(st.error());
  // Moving the picture out avoids a copy of its pixel buffer.
  return std::move(whole.p);
}

// The buffer must hold at least width * height * 4 bytes, because libpng receives only a pointer
// to it. The picture is encoded twice, once to measure the output and once to write it.
Result<Bytes> encodePNG(int width, int height, const std::vector<uint8_t>& rgba) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(width);
  img.height = png_uint_32(height);
  img.format = PNG_FORMAT_RGBA;
  img.flags = PNG_IMAGE_FLAG_FAST;  // a picture for the screen: speed over size
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(img, size, 0, rgba.data(), 0, nullptr))
    return Fail(std::string("png: ") + img.message);
  Bytes out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr))
    return Fail(std::string("png: ") + img.message);
  // size now holds the number of bytes written, and the buffer is cut to match.
  out.resize(size);
  return out;
}

}  // namespace detail

// MP3 through libmpg123, forced to interleaved 16-bit stereo.
Result<Audio> decodeMP3(std::span<const uint8_t> data) {
  static const bool ready = mpg123_init() == MPG123_OK;
  (void)ready;
  int err = 0;
  mpg123_handle* mh = mpg123_new(nullptr, &err);
  if (mh == nullptr) return Fail(mpg123_plain_strerror(err));
  struct Closer {
    mpg123_handle* mh;
    ~Closer() {
      mpg123_close(mh);
      mpg123_delete(mh);
    }
  } closer{mh};
  mpg123_param(mh, MPG123_FLAGS, MPG123_FORCE_STEREO | MPG123_QUIET, 0);
  // All output formats are cleared and then only 16-bit stereo is allowed, at each MPEG sample
  // rate. The file's own rate is thus kept, and the sample conversion below can rely on a single
  // encoding.
  mpg123_format_none(mh);
  for (long rate : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
    mpg123_format(mh, rate, MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open_feed(mh) != MPG123_OK) return Fail(mpg123_strerror(mh));
  // The whole file is fed in one go, so a later request for more input means that the data has run
  // out.
  if (mpg123_feed(mh, data.data(), data.size()) != MPG123_OK) return Fail(mpg123_strerror(mh));
  Bytes pcm;
  long rate = 0;
  int channels = 0, enc = 0;
  unsigned char buf[65536];
  for (;;) {
    size_t done = 0;
    int r = mpg123_read(mh, buf, sizeof buf, &done);
    // Samples are stored before the status is examined, because a read can deliver data together
    // with an end or need-more status.
    if (done > 0) {
      if (int64_t(pcm.size() + done) > kMaxAudioData) return Fail("decoded MP3 is too large to process safely");
      pcm.insert(pcm.end(), buf, buf + done);
    }
    // This status announces the stream's format, normally before the first samples. If the format
    // changes later, the last rate read is the one that is kept.
    if (r == MPG123_NEW_FORMAT) {
      mpg123_getformat(mh, &rate, &channels, &enc);
      continue;
    }
    if (r == MPG123_OK) continue;
    if (r == MPG123_NEED_MORE || r == MPG123_DONE) break;
    return Fail(mpg123_strerror(mh));
  }
  if (pcm.size() < 2) return Fail("MP3 decoded no samples");
  if (rate == 0) mpg123_getformat(mh, &rate, &channels, &enc);
  Audio a;
  a.SampleRate = int(rate);
  // Counts 16-bit samples over both channels; a lone byte at the end is dropped.
  const size_t n = pcm.size() / 2;
  a.Channels = n % 2 ? 1 : 2;
  a.Samples.resize(n);
  // The low byte comes first, and the cast to int16_t restores the sign. Bytes 00 80 become -32768
  // and then -1.0, while FF 7F become 32767 and just under 1.0.
  for (size_t i = 0; i < n; ++i) a.Samples[i] = int16_t(pcm[2 * i] | pcm[2 * i + 1] << 8) / 32768.0;
  return a;
}

}  // namespace tq::keelmaw::spectrogram
