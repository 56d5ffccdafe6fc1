/*
 * Turns runs of grey pixels into the layer encodings of the Chitu formats and back, ciphers layer
 * data with XOR key streams, and codes preview images as runs of 15-bit colour. The encoders that
 * take raw pixels first gather them into runs and hand these to the overload of the same name, so
 * each encoding is written in one place. Runs that become equal once greys are thresholded or
 * shortened are joined before they are put out. The layer decoders fill a buffer sized by the
 * caller and succeed only when the data covers it exactly.
 */
#include <algorithm>
#include <cstring>

#include "app/export/chitu/chitu.hpp"

namespace chitu {

namespace {

void putRLE1(std::string& out, bool lit, size_t n) {
  // Every byte but the last holds 125 pixels: the last holds 1 to 125.
  if (n == 0) return;
  // Counting from n - 1 keeps an exact multiple of 125 from ending in a byte with count 0. A run
  // of 300 gives two full bytes and 299 % 125 + 1 = 50; a run of 125 gives no full byte and one of
  // 125.
  out.append((n - 1) / 125, char(lit ? 0x80 | 125 : 125));
  out.push_back(char((lit ? 0x80 : 0) | ((n - 1) % 125 + 1)));
}

// A single pixel is its grey with the top bit clear. A longer run sets that bit and adds the
// length, high byte first, whose leading bits (0, 10, 110 or 1110) tell how many bytes it takes:
// 300 is 0x012C and becomes 0x81 0x2C.
void putRLE7(std::string& out, uint8_t grey7, size_t n) {
  // The longest form has 4 + 24 bits for the length, so longer runs are split.
  constexpr size_t kMax = (1u << 28) - 1;
  while (n > 0) {
    const size_t k = std::min(n, kMax);
    n -= k;
    if (k == 1) {
      out.push_back(char(grey7));
      continue;
    }
    out.push_back(char(0x80 | grey7));
    if (k < 0x80) {
      out.push_back(char(k));
    } else if (k < 0x4000) {
      out.push_back(char(0x80 | k >> 8));
      out.push_back(char(k));
    } else if (k < 0x200000) {
      out.push_back(char(0xC0 | k >> 16));
      out.push_back(char(k >> 8));
      out.push_back(char(k));
    } else {
      out.push_back(char(0xE0 | k >> 24));
      out.push_back(char(k >> 16));
      out.push_back(char(k >> 8));
      out.push_back(char(k));
    }
  }
}

// The grey byte stands for one pixel itself, and repeat counts of up to 125 follow: 300 pixels
// give the grey, then 125, 125 and 49. n must be at least 1, or the subtraction wraps.
void putRLE7a(std::string& out, uint8_t grey7, size_t n) {
  out.push_back(char(0x80 | grey7));
  for (n -= 1; n > 0;) {
    const size_t k = std::min<size_t>(n, 0x7D);
    out.push_back(char(k));
    n -= k;
  }
}

status::Error tooMany() {
  return status::Error("the image data holds more pixels than the screen");
}
status::Error tooFew() { return status::Error("the image data ends before the screen is full"); }

// One key stream: word n = x0 + n × c, used little-endian.
void xorStream(uint32_t x, uint32_t c, std::span<uint8_t> data) {
  for (size_t i = 0; i < data.size(); i += 4, x += c) {
    for (size_t b = 0; b < 4 && i + b < data.size(); ++b) data[i + b] ^= uint8_t(x >> (8 * b));
  }
}

}  // namespace

std::vector<std::string> EncodeRLE1Levels(const printjob::Runs& runs,
                                          std::span<const uint8_t> thresholds) {
  // One walk over the runs feeds every level.
  const size_t levels = thresholds.size();
  std::vector<std::string> out(levels);
  std::vector<printjob::RunJoiner> joiners(levels);
  for (const printjob::Run& r : runs.Items) {
    for (size_t s = 0; s < levels; ++s) {
      // Greys on the same side of a threshold must merge: with threshold 128, neighbouring runs of
      // 200 and 220 are one lit run.
      joiners[s].Add(r.Grey >= thresholds[s], r.Length,
                     [&](int lit, size_t n) { putRLE1(out[s], lit != 0, n); });
    }
  }
  // The last run of each level is still pending in its joiner and would be missing without this.
  for (size_t s = 0; s < levels; ++s) {
    joiners[s].Flush([&](int lit, size_t n) { putRLE1(out[s], lit != 0, n); });
  }
  return out;
}

std::string EncodeRLE1(const printjob::Runs& runs, uint8_t threshold) {
  const uint8_t thresholds[1] = {threshold};
  return std::move(EncodeRLE1Levels(runs, thresholds)[0]);
}

std::string EncodeRLE7(const printjob::Runs& runs) {
  std::string out;
  // Neighbouring greys can share a 7-bit value.
  printjob::JoinRuns(
      runs, [](uint8_t grey) { return grey >> 1; },
      [&](int grey7, size_t n) { putRLE7(out, uint8_t(grey7), n); });
  return out;
}

std::string EncodeRLE7a(const printjob::Runs& runs) {
  std::string out;
  const size_t w = size_t(runs.Width);
  if (w == 0) return out;
  const size_t half = w / 2;
  // Runs stop at the middle and the end of each row, as the printers' own files have them.
  size_t at = 0, rowStart = 0, cut = half;
  bool middle = true;  // `cut` is the row's middle
  printjob::RunJoiner joiner;
  auto put = [&](int grey7, size_t n) { putRLE7a(out, uint8_t(grey7), n); };
  for (const printjob::Run& r : runs.Items) {
    // Greys 248 to 255 all become 0x7C, so they join into one run.
    const int g = std::min<int>(r.Grey >> 1, 0x7C);
    for (size_t n = r.Length; n > 0;) {
      // With a width of 1 the middle falls on the row's start, so two cuts can lie at the same
      // place and one step may not be enough. Afterwards `at` is below `cut`, so k is at least 1.
      // A width of 5 cuts at 2, 5, 7 and 10.
      while (at == cut) {
        joiner.Flush(put);
        if (middle) {
          cut = rowStart + w;
        } else {
          rowStart += w;
          cut = rowStart + half;
        }
        middle = !middle;
      }
      const size_t k = std::min(n, cut - at);
      joiner.Add(g, k, put);
      at += k;
      n -= k;
    }
  }
  joiner.Flush(put);
  return out;
}

namespace {

printjob::Runs runsOf(std::span<const uint8_t> pix, int64_t width) {
  printjob::Runs runs;
  printjob::RunsOf(pix, width, width > 0 ? int64_t(pix.size()) / width : 0, runs);
  return runs;
}

}  // namespace

std::vector<std::string> EncodeRLE1Levels(std::span<const uint8_t> pix,
                                          std::span<const uint8_t> thresholds) {
  // This encoding ignores rows, so the pixels pass as a single row and runs may cross row ends.
  return EncodeRLE1Levels(runsOf(pix, int64_t(pix.size())), thresholds);
}

std::string EncodeRLE1(std::span<const uint8_t> pix, uint8_t threshold) {
  return EncodeRLE1(runsOf(pix, int64_t(pix.size())), threshold);
}

std::string EncodeRLE7(std::span<const uint8_t> pix) {
  return EncodeRLE7(runsOf(pix, int64_t(pix.size())));
}

std::string EncodeRLE7a(std::span<const uint8_t> pix, int64_t width) {
  return EncodeRLE7a(runsOf(pix, width));
}

// Lit pixels gain `step` instead of being set, so several levels decoded into one buffer add up:
// with step 85, a pixel lit in two of three levels ends at 170. The caller must clear the buffer
// before the first level, and sums above 255 wrap.
status::Result<> DecodeRLE1(std::span<const uint8_t> data, std::span<uint8_t> out, uint8_t step) {
  size_t at = 0;
  for (uint8_t b : data) {
    const size_t n = b & 0x7F;
    // `at` never passes out.size(), so the subtraction cannot wrap.
    if (n > out.size() - at) return std::unexpected(tooMany());
    if (b & 0x80) {
      for (size_t k = 0; k < n; ++k) out[at + k] = uint8_t(out[at + k] + step);
    }
    at += n;
  }
  if (at != out.size()) return std::unexpected(tooFew());
  return {};
}

status::Result<> DecodeRLE7(std::span<const uint8_t> data, std::span<uint8_t> out) {
  size_t at = 0;
  for (size_t i = 0; i < data.size();) {
    const uint8_t b = data[i++];
    const uint8_t g7 = b & 0x7F;
    // The bit lost in encoding comes back as 1, except that 0 stays 0, so black and 255 both
    // survive: 100 is stored as 50 and read as 101.
    const uint8_t grey = g7 == 0 ? 0 : uint8_t(g7 << 1 | 1);
    size_t n = 1;
    if (b & 0x80) {
      if (i >= data.size()) return status::Fail("a run length is cut off");
      const uint8_t l = data[i++];
      size_t extra = 0;
      if ((l & 0x80) == 0) {
        n = l;
      } else if ((l & 0xC0) == 0x80) {
        n = l & 0x3F, extra = 1;
      } else if ((l & 0xE0) == 0xC0) {
        n = l & 0x1F, extra = 2;
      } else if ((l & 0xF0) == 0xE0) {
        n = l & 0x0F, extra = 3;
      } else {
        return status::Fail("a run length has an invalid prefix");
      }
      if (extra > data.size() - i) return status::Fail("a run length is cut off");
      // For 0x81 0x2C, n starts at 1 and becomes 1 << 8 | 0x2C = 300.
      for (size_t k = 0; k < extra; ++k) n = n << 8 | data[i++];
    }
    if (n > out.size() - at) return std::unexpected(tooMany());
    std::memset(out.data() + at, grey, n);
    at += n;
  }
  if (at != out.size()) return std::unexpected(tooFew());
  return {};
}

status::Result<> DecodeRLE7a(std::span<const uint8_t> data, std::span<uint8_t> out) {
  size_t at = 0;
  // -1 means no grey has been read yet; a repeat count needs one before it.
  int grey = -1;
  for (uint8_t b : data) {
    size_t n = 1;
    if (b & 0x80) {
      const int v = b & 0x7F;
      // The low bit is repeated below itself, so 0x7C gives 248 and 0x7D gives 251; the two top
      // values both mean 255.
      grey = v >= 0x7E ? 255 : (v << 1 | (v & 1));
    } else {
      if (grey < 0) return status::Fail("the image data starts with a repeat count");
      n = b;
    }
    if (n > out.size() - at) return std::unexpected(tooMany());
    std::memset(out.data() + at, grey, n);
    at += n;
  }
  if (at != out.size()) return std::unexpected(tooFew());
  return {};
}

// XOR undoes itself, so the same call with the same key and layer both encrypts and decrypts. The
// layer number sets the first word and the key alone sets the step; the products rely on wrapping
// at 32 bits.
void Crypt86(uint32_t key, uint32_t layer, std::span<uint8_t> data) {
  if (key == 0) return;  // 0 means the file is not encrypted
  const uint32_t c = key * 0x2D83CDACu + 0xD8A83423u;
  xorStream((layer * 0x1E1530CDu + 0xEC3D47CDu) * c, c, data);
}

void Crypt9f(uint32_t key, uint32_t layer, std::span<uint8_t> data) {
  const uint32_t k = key % 0x4324u;
  // k is a factor of both the first word and the step, so every multiple of 0x4324, not just key
  // 0, leaves the data as it is.
  if (k == 0) return;  // the stream is all zeros
  const uint32_t c = k * 0x34A32231u;
  xorStream((layer ^ 0x3FAD2212u) * k * 0x4910913Du, c, data);
}

void CryptFdg(uint32_t key, uint32_t layer, std::span<uint8_t> data) {
  // Needs its own test, because key 0 would still yield a non-zero step and change the data.
  if (key == 0) return;  // readers take key 0 as not encrypted
  const uint32_t c = (key - 0x1DCB76C3u) ^ 0x257E2431u;
  xorStream(c * 0x82391EFDu * (layer ^ 0x110BDACDu), c, data);
}

// Red takes the top five bits, green bits 6 to 10 and blue the low five. Bit 5 stays clear in a
// colour word because it marks a run; alpha is dropped.
std::string EncodeRGB15(const png::RGBA& image) {
  std::string out;
  const size_t n = size_t(image.Width * image.Height);
  auto word = [&](size_t i) {
    const uint8_t* p = image.Pix.data() + 4 * i;
    return uint16_t((p[0] >> 3) << 11 | (p[1] >> 3) << 6 | (p[2] >> 3));
  };
  auto put = [&](uint16_t w) {
    out.push_back(char(w));
    out.push_back(char(w >> 8));
  };
  for (size_t i = 0; i < n;) {
    const uint16_t w = word(i);
    size_t j = i + 1;
    while (j < n && j - i < 4095 && word(j) == w) ++j;
    const size_t run = j - i;
    // The run form costs two words, so it saves nothing for one or two pixels.
    if (run <= 2) {
      for (size_t k = 0; k < run; ++k) put(w);
    } else {
      put(uint16_t(w | 0x20));
      // The length is stored less one in the low 12 bits: a run of 300 gives 0x3000 | 299 =
      // 0x312B.
      put(uint16_t(0x3000 | (run - 1)));
    }
    i = j;
  }
  return out;
}

status::Result<png::RGBA> DecodeRGB15(std::span<const uint8_t> data, int64_t width,
                                      int64_t height) {
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) {
    return status::Fail("preview size is out of range");
  }
  const size_t n = size_t(width * height);
  // A run word of two bytes (four with its length) covers at most 4096 pixels: too few bytes for
  // the size are refused before 64 MiB of pixels are allocated for them.
  if (n > data.size() / 2 * 4096) return status::Fail("the preview ends before its size is full");
  png::RGBA img{width, height, std::vector<uint8_t>(n * 4, 0)};
  size_t at = 0;
  // Reading stops once the image is full, so bytes after that are ignored, as is an odd last byte.
  for (size_t i = 0; i + 1 < data.size() && at < n;) {
    const uint16_t w = uint16_t(data[i] | data[i + 1] << 8);
    i += 2;
    size_t run = 1;
    if (w & 0x20) {
      if (i + 1 >= data.size()) return status::Fail("a preview run is cut off");
      // Only the low 12 bits count, giving runs of 1 to 4096; the upper four are not checked.
      run = 1 + ((data[i] | data[i + 1] << 8) & 0x0FFF);
      i += 2;
    }
    if (run > n - at) return status::Fail("the preview holds more pixels than its size");
    // The three low bits stay 0, so full white reads back as 248 in each channel.
    const uint8_t r = uint8_t((w >> 11) << 3), g = uint8_t(((w >> 6) & 0x1F) << 3),
                  b = uint8_t((w & 0x1F) << 3);
    for (size_t k = 0; k < run; ++k, ++at) {
      uint8_t* p = img.Pix.data() + 4 * at;
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  }
  if (at != n) return status::Fail("the preview ends before its size is full");
  return img;
}

}  // namespace chitu
