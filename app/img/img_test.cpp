/*
 * Exercises saving an image as PNG, loading several image formats as RGBA, waiting for a file, and
 * the reuse of large pixel blocks, working on real files in temporary directories. Files are
 * written by one encoder and read back by another wherever possible, so that an encoder and
 * decoder sharing the same mistake cannot agree with each other. Log output is part of what is
 * checked: a test adds a marker to the process-wide log, makes its call, and searches only the
 * text after that marker. The pool test likewise works on process-wide state, so it empties the
 * pool before it counts.
 */
#include "app/img/img.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <stb_image_write.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "app/img/pixels.hpp"
#include "app/mlog/mlog.hpp"

namespace fs = std::filesystem;

namespace {

// A fresh directory for one test, deleted with everything in it when the object goes out of scope,
// including when a failed ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // This has to be a writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/img_testXXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Lists every entry, leftover ".tmp" files included, so comparing with a single name also proves
  // that nothing else was left. Sorted because directory iteration has no defined order.
  std::vector<std::string> list() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// Builds an opaque pattern in which neighbouring pixels differ, so that shifted or swapped data
// shows up. Pixel 7 starts at byte i = 28 and gets red 7, green 49 and blue 255, since 28 divides
// by 7. Alpha stays 255 so that storing the picture as plain RGB loses nothing.
png::RGBA sample(int64_t w, int64_t h) {
  png::RGBA img{w, h, std::vector<uint8_t>(size_t(w * h * 4))};
  for (size_t i = 0; i < img.Pix.size(); i += 4) {
    img.Pix[i] = uint8_t(i / 4 % 251);
    img.Pix[i + 1] = uint8_t(i / 4 * 7 % 253);
    img.Pix[i + 2] = uint8_t(i % 7 == 0 ? 255 : 0);
    img.Pix[i + 3] = 255;
  }
  return img;
}

// libpng's decoder, independent of our encoder and of libspng.
png::RGBA refDecode(const std::string& path) {
  // The simplified libpng interface needs the structure zeroed and its version set before the
  // first call. A file that cannot be read gives empty Pix, which then fails the comparison with a
  // non-empty sample.
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  png::RGBA out;
  if (!png_image_begin_read_from_file(&im, path.c_str())) return out;
  im.format = PNG_FORMAT_RGBA;
  out.Width = im.width;
  out.Height = im.height;
  out.Pix.resize(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, out.Pix.data(), 0, nullptr)) out.Pix.clear();
  return out;
}

// True when LoadPix logged the conversion line for the call `load` makes.
template <typename F>
bool logsConversion(F load) {
  // Each lambda type gets its own instantiation and so its own counter, which means a mark can
  // repeat between calls. That does no harm: rfind below picks the latest one, the mark just
  // added. Older conversion lines lie before it and are not counted.
  static int marker = 0;
  std::string mark = "img_test marker " + std::to_string(++marker);
  mlog::Add("test", mlog::Info, mark);
  load();
  std::string log = mlog::Log.Display();
  size_t at = log.rfind(mark);
  return at != std::string::npos && log.find("Image converted to RGBA", at) != std::string::npos;
}

// The suffix test is case-sensitive, hence "17.PNG" becomes "17.PNG.png", while a name already
// ending in ".png" is kept.
TEST(SaveToPngFile, NamesTheFileAndLeavesNoTemporary) {
  struct Case {
    const char* given;
    const char* written;
  } cases[] = {{"17", "17.png"},
               {"17.png", "17.png"},
               {"a", "a.png"},
               {"17.PNG", "17.PNG.png"},
               {"17-1", "17-1.png"}};
  auto img = sample(37, 11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // A new directory for each case, since "17" and "17.png" both write "17.png" and the second
    // could otherwise pass on the first one's file.
    TempDir dir;
    auto size = img::SaveToPngFile(dir / c.given, img);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(dir.list(), std::vector<std::string>{c.written});
    EXPECT_EQ(*size, int64_t(fs::file_size(dir / c.written)));
    auto back = refDecode(dir / c.written);
    ASSERT_EQ(back.Pix, img.Pix);
  }
}

TEST(SaveToPngFile, FailureLeavesNothingBehind) {
  TempDir dir;
  // A good file goes first, so that the failed save to the same name can be shown to leave its
  // pixels intact.
  ASSERT_TRUE(img::SaveToPngFile(dir / "5", sample(4, 4)));
  const auto before = refDecode(dir / "5.png").Pix;

  std::vector<uint8_t> none(20);
  auto r = img::SaveToPngFile(dir / "5", png::View(none, 0, 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "png: invalid format: invalid image size: 0x5");
  EXPECT_EQ(dir.list(), std::vector<std::string>{"5.png"});
  EXPECT_EQ(refDecode(dir / "5.png").Pix, before);

  auto missing = img::SaveToPngFile(dir / "no/such/dir/6", sample(2, 2));
  ASSERT_FALSE(missing);
  // The error names the file asked for and says what to check.
  const std::string want = "cannot write " + (dir / "no/such/dir/6.png") + ": ";
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(missing.error().message().rfind(want, 0), 0u) << missing.error().message();
  EXPECT_NE(missing.error().message().find("check that its directory exists"), std::string::npos);
}

TEST(LoadPix, ReadsEveryRegisteredFormat) {
  TempDir dir;
  // 8-bit RGB PNG of our own: already RGBA, no conversion logged.
  auto rgb = sample(8, 6);
  ASSERT_TRUE(img::SaveToPngFile(dir / "rgb", rgb));
  // Declared outside the lambdas so that the loaded image is still there after the log has been
  // searched.
  status::Result<png::RGBA> got;
  EXPECT_FALSE(logsConversion([&] { got = img::LoadPix(dir / "rgb.png"); }));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Pix, rgb.Pix);

  // Grey PNG, BMP and JPEG written by other encoders: converted and logged.
  const std::vector<uint8_t> grey = {0, 50, 100, 150, 200, 250};
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  im.width = 3;
  im.height = 2;
  im.format = PNG_FORMAT_GRAY;
  ASSERT_TRUE(png_image_write_to_file(&im, (dir / "grey.png").c_str(), 0, grey.data(), 0, nullptr));
  // BMP and JPEG go through stb for both writing here and loading in LoadPix; the PNG and TIFF
  // files come from their own libraries.
  ASSERT_TRUE(stbi_write_bmp((dir / "b.bmp").c_str(), 3, 2, 1, grey.data()));
  ASSERT_TRUE(stbi_write_jpg((dir / "j.jpg").c_str(), 3, 2, 1, grey.data(), 100));
  // A 1×1 GIF whose one pixel is palette entry 0, red.
  const unsigned char gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0,    1, 0, 0x80, 0,
                               0,   255, 0,   0,   0,   0,   0, 0x2c, 0, 0, 0,    0,
                               1,   0,   1,   0,   0,   2,   2, 0x44, 1, 0, 0x3b};
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // LoadPix opens the file.
  std::ofstream(dir / "g.gif", std::ios::binary)
      .write(reinterpret_cast<const char*>(gif), sizeof gif);
  {
    TIFF* t = TIFFOpen((dir / "t.tif").c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 3);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    for (uint32_t row = 0; row < 2; ++row) {
      // libtiff takes a non-const buffer even for writing, hence the cast. Row 1 starts at
      // grey[3].
      TIFFWriteScanline(t, const_cast<uint8_t*>(grey.data() + 3 * row), row, 0);
    }
    TIFFClose(t);
  }
  struct Case {
    const char* file;
    int tolerance;               // JPEG is lossy
    std::vector<uint8_t> first;  // expected RGBA of pixel (0, 0) and of pixel (2, 1)
    std::vector<uint8_t> last;
  } cases[] = {
      {"grey.png", 0, {0, 0, 0, 255}, {250, 250, 250, 255}},
      {"b.bmp", 0, {0, 0, 0, 255}, {250, 250, 250, 255}},
      {"j.jpg", 8, {0, 0, 0, 255}, {250, 250, 250, 255}},
      {"t.tif", 0, {0, 0, 0, 255}, {250, 250, 250, 255}},
      {"g.gif", 0, {255, 0, 0, 255}, {255, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Conversion is logged for anything but an 8-bit RGB PNG, so it is expected here even for
    // formats that can hold colour.
    EXPECT_TRUE(logsConversion([&] { got = img::LoadPix(dir / c.file); }));
    ASSERT_TRUE(got) << got.error().message();
    // Checked before indexing, because the last pixel is found from the end: for 3x2 the size is
    // 24 and its bytes are 20 to 23. In the 1x1 GIF both ends are the same pixel.
    ASSERT_EQ(got->Pix.size(), size_t(got->Width * got->Height * 4));
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(got->Pix[i], c.first[i], c.tolerance);
      EXPECT_NEAR(got->Pix[got->Pix.size() - 4 + i], c.last[i], c.tolerance);
    }
  }
}

TEST(LoadPix, ReportsBadFiles) {
  TempDir dir;
  // The name ends in ".png" but the content decides, so this must be reported as an unknown format
  // and not as a bad PNG.
  std::ofstream(dir / "text.png") << "not an image";
  std::ofstream(dir / "half.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png::Signature), 8);
  // The length is passed explicitly because the literal contains a zero byte, at which a plain
  // string write would stop.
  std::ofstream(dir / "half.jpg", std::ios::binary).write("\xff\xd8\xff\xe0\0\x10JFIF", 10);
  for (const char* name : {"missing.png", "text.png", "half.png", "half.jpg"}) {
    SCOPED_TRACE(name);
    auto r = img::LoadPix(dir / name);
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(img::LoadPix(dir / "text.png").error().message(), "image: unknown format");
}

// A few bytes can declare a huge picture: the loader refuses it before decoding anything.
TEST(LoadPix, RefusesPicturesLargerThanAllowed) {
  TempDir dir;
  // A GIF header alone declaring 19789 x 10752 pixels (842 MB as RGBA), then the trailer.
  const unsigned char gif[] = {'G', 'I', 'F', '8', '9', 'a', 0x4d, 0x4d, 0x00, 0x2a, 0, 0, 0, 0x3b};
  std::ofstream(dir / "bomb.gif", std::ios::binary)
      .write(reinterpret_cast<const char*>(gif), sizeof gif);
  // The caller's limit is what refuses this one: 19789 x 10752 is about 213 million pixels, above
  // the 9,216,000 allowed here but below the built-in 2^28.
  auto r = img::LoadPix(dir / "bomb.gif", 3840 * 2400);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "gif: the image declares 19789x10752 pixels, more than this use of it allows");

  // Files of a few dozen bytes (found by the fuzzer) declaring pictures within that limit but far
  // beyond what their bytes can hold (in pixels, or in channels a pixel): refused at once instead
  // of decoding a picture of gigabytes.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case tiny[] = {
      {"wide.bmp",
       {0x42, 0x4d, 0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0x00, 0x00, 0x00,
        0x28, 0x00, 0x00, 0x00, 0x02, 0x00, 0xa0, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00,
        0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x13, 0x0b, 0x34, 0x00,
        0x13, 0x0b, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00}},
      {"screen.gif",
       {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x0e, 0x01, 0xff, 0xff, 0x27, 0x00,
        0x14, 0x00, 0x00, 0x00, 0x00, 0x42, 0x4d, 0x00, 0xfe, 0xff, 0xff, 0xf0, 0x00,
        0x01, 0x00, 0x02, 0x02, 0x80, 0x00, 0xe5, 0x00, 0x00, 0x00, 0x0e, 0x01, 0xff,
        0xff, 0x27, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x42, 0x4d, 0x00, 0x02, 0x02,
        0xe5, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b}},
      {"strips.tif",
       {0x49, 0x49, 0x2a, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0x09, 0x00,
        0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x4d, 0x4d, 0x00, 0x2a, 0x01, 0x01,
        0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0xfe, 0xfe, 0xfc, 0xff,
        0xfe, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x03, 0x01, 0x03, 0x00, 0x01, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x11, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00,
        0x00, 0x00, 0x15, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x16, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x17, 0x01,
        0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"channels.tif",
       {0x49, 0x49, 0x2a, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0x09, 0x00,
        0x00, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0xb8, 0x00, 0x00, 0x01, 0x01,
        0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x03, 0x01, 0x03, 0x00, 0x01, 0x00,
        0x00, 0x00, 0x00, 0x03, 0x01, 0x06, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x11, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00,
        0x00, 0x00, 0x15, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
        0xea, 0x04, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x17, 0x01,
        0x04, 0x00, 0x01, 0x2f, 0x39, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : tiny) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / c.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
    // The default limit is used, so the refusal has to come from comparing the declared size with
    // the file's length.
    auto bomb = img::LoadPix(dir / c.name);
    ASSERT_FALSE(bomb);
    // This ending is shared by the pixel check and the TIFF channel and strip check. A decoder
    // that merely failed would give a different message, so the match proves the file was refused
    // before decoding.
    EXPECT_NE(bomb.error().message().find("hold; the file is damaged"), std::string::npos)
        << bomb.error().message();
  }

  ASSERT_TRUE(img::SaveToPngFile(dir / "ten", sample(10, 10)));
  // The limit is inclusive: 10 x 10 is 100 pixels, which passes at 100 and is refused at 99.
  EXPECT_TRUE(img::LoadPix(dir / "ten.png", 100));
  auto small = img::LoadPix(dir / "ten.png", 99);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(),
            "png: the image declares 10x10 pixels, more than this use of it allows");
}

TEST(WaitFor, SeesALateFileAndGivesUp) {
  TempDir dir;
  const std::string late = dir / "late";
  std::atomic<int> checksBefore{0};
  std::thread maker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::ofstream(late) << "x";
  });
  auto start = std::chrono::steady_clock::now();
  // EXPECT and not ASSERT: returning before the join would destroy a running thread and end the
  // process.
  EXPECT_TRUE(img::WaitFor(late));
  auto waited = std::chrono::steady_clock::now() - start;
  maker.join();
  // The clock starts after the thread does, so the lower bound is a little under its 250 ms sleep;
  // the upper one leaves room for a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));

  // Checks the helper itself: a call that does nothing must not be credited with conversion lines
  // logged earlier.
  EXPECT_TRUE(logsConversion([] {}) == false);
  static int mark = 0;
  std::string m = "waitfor marker " + std::to_string(++mark);
  mlog::Add("test", mlog::Info, m);
  // Five checks 1 ms apart reach the give-up path without the default wait of about 100 s.
  EXPECT_FALSE(img::WaitFor(dir / "never", std::chrono::milliseconds(1), 5));
  std::string log = mlog::Log.Display();
  EXPECT_NE(log.find("Break wait limit", log.rfind(m)), std::string::npos);
}

}  // namespace

namespace {

TEST(Pixels, PoolReusesAndReleasesLargeBlocks) {
  // Blocks left idle by earlier tests would upset the byte counts below.
  img::PoolRelease();
  const uint8_t* first;
  {
    img::Pixels a(5 << 20, 7);
    first = a.data();
    EXPECT_EQ(a[12345], 7);
    img::Pixels small(100, 0);  // below the pool's size: ordinary heap
    EXPECT_EQ(small[99], 0);
  }
  // Only the large block comes back to the pool: 5 MiB rounded up to whole 2 MiB pages is 6 MiB,
  // and the 100-byte one adds nothing.
  EXPECT_EQ(img::PoolIdleBytes(), size_t(6) << 20);  // rounded to huge pages
  {
    img::Pixels b(5 << 20, 0);
    // The old address is only compared, never read through. The zero checked next shows that a
    // reused block does not keep its former 7s.
    EXPECT_EQ(b.data(), first);  // the same block again, refilled
    EXPECT_EQ(b[12345], 0);
    EXPECT_EQ(img::PoolIdleBytes(), 0u);
  }
  // The block became idle again when b was destroyed, so this release has something to free.
  img::PoolRelease();
  EXPECT_EQ(img::PoolIdleBytes(), 0u);
}

}  // namespace

namespace {

// Damaged files of every format give an error or an image, never a crash or an overrun.
TEST(LoadPix, SurvivesDamagedFiles) {
  TempDir dir;
  const std::vector<uint8_t> grey = {0, 50, 100, 150, 200, 250, 10, 20, 30, 40, 50, 60};
  ASSERT_TRUE(img::SaveToPngFile(dir / "p", sample(5, 4)));
  ASSERT_TRUE(stbi_write_bmp((dir / "b.bmp").c_str(), 4, 3, 1, grey.data()));
  ASSERT_TRUE(stbi_write_jpg((dir / "j.jpg").c_str(), 4, 3, 1, grey.data(), 90));
  {
    TIFF* t = TIFFOpen((dir / "t.tif").c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 3);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    for (uint32_t row = 0; row < 3; ++row)
      TIFFWriteScanline(t, const_cast<uint8_t*>(grey.data() + 4 * row), row, 0);
    TIFFClose(t);
  }
  // A fixed seed makes the same damage on each run, so a failure can be repeated.
  std::mt19937 rng(17);
  for (const char* name : {"p.png", "b.bmp", "j.jpg", "t.tif"}) {
    SCOPED_TRACE(name);
    std::ifstream in(dir / name, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The undamaged file must load, or the errors that follow would prove nothing.
    ASSERT_TRUE(img::LoadPix(dir / name));
    for (int i = 0; i < 300; ++i) {
      std::string bad = good;
      if (i % 3 == 0) {
        // Cuts to between 0 and size - 1 bytes, so at least one byte is lost and the empty file is
        // possible too.
        bad.resize(rng() % bad.size());
      } else {
        // Keep the signature so the damage reaches the decoder behind it.
        for (int k = 0; k < 1 + int(rng() % 3); ++k)
          bad[4 + rng() % (bad.size() - 4)] = char(rng());
      }
      // One file is reused for all variants; truncating it keeps a shorter one from ending in
      // bytes of the one before.
      std::ofstream(dir / "bad", std::ios::binary | std::ios::trunc)
          .write(bad.data(), long(bad.size()));
      auto r = img::LoadPix(dir / "bad");
      // Either outcome is accepted, as some damage still leaves a decodable picture; its buffer
      // must then match its declared size.
      if (r) {
        EXPECT_EQ(r->Pix.size(), size_t(r->Width * r->Height * 4));
      }
    }
  }
}

}  // namespace
