/*
 * Pins the Chitu formats from the single run up to whole files. Known byte strings and a plain
 * reference encoder fix the run encodings and key streams; the file tests then write a sample job
 * in each format, look at raw header words at fixed offsets and open the file again. Pixels that
 * went through a file are compared with the result of quantised, as each format keeps less than
 * eight bits of grey. Further tests damage valid files and hold the layout tables to their sizes
 * and offsets. The ChituFiles fixture gives each file test a fresh directory.
 */
#include "app/export/chitu/chitu.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "app/export/binary/binary.hpp"
#include "app/export/binary/testing.hpp"
#include "app/export/chitu/layout.hpp"
#include "app/export/printjob/testing.hpp"
#include "app/outfile/outfile.hpp"

namespace {

namespace fs = std::filesystem;

std::string hex(std::string_view s) {
  std::string out;
  char buf[4];
  // Unsigned, so a byte such as 0xFF prints as ff and is not sign-extended to ffffffff.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

TEST(Chitu, RunEncodingsMatchTheKnownBytes) {
  // In RLE7 the top bit of the grey byte says that a length follows: five black pixels are 80 05,
  // while a single white one is just 7f.
  EXPECT_EQ(hex(chitu::EncodeRLE7(filled(5, 0))), "8005");
  EXPECT_EQ(hex(chitu::EncodeRLE7(filled(1, 255))), "7f");
  EXPECT_EQ(hex(chitu::EncodeRLE7(filled(3, 128))), "c003");
  // 200 no longer fits the 7 bits of a one-byte length, so it takes two bytes, 0x8000 | 200 =
  // 80c8.
  EXPECT_EQ(hex(chitu::EncodeRLE7(filled(200, 255))), "ff80c8");
  // 1440 × 2560 is 0x384000 pixels, which needs the four-byte length with its 0xE0 prefix.
  EXPECT_EQ(hex(chitu::EncodeRLE7(filled(1440 * 2560, 0))), "80e0384000");
  EXPECT_EQ(hex(chitu::EncodeRLE7(filled(3840 * 2400, 255))), "ffe08ca000");
  const std::string black = chitu::EncodeRLE1(filled(1440 * 2560, 0), 128);
  // 3686400 pixels are 29491 full runs of 125 (0x7d) and a last one of 25 (0x19).
  EXPECT_EQ(black, std::string(29491, '\x7d') + "\x19");
  EXPECT_EQ(hex(chitu::EncodeRLE1(filled(10 * 20, 0), 128)), "7d4b");
  // Each half row of 720 pixels is one pixel byte, 80, and repeats for the other 719: five of 125
  // and one of 94 (0x5e). Two rows give four such groups, since runs are cut at the middle and the
  // end of a row.
  EXPECT_EQ(hex(chitu::EncodeRLE7a(filled(1440 * 2, 0), 1440)),
            "807d7d7d7d7d5e807d7d7d7d7d5e807d7d7d7d7d5e807d7d7d7d7d5e");
  png::RGBA white{42, 1, std::vector<uint8_t>(42 * 4, 255)};
  // The colour word ffff has its repeat bit, 0x20, set; the next word, 0x3029 with its low byte
  // first, counts the 41 pixels after the first. A lone pixel leaves the bit clear and has no
  // count, hence dfff below.
  EXPECT_EQ(hex(chitu::EncodeRGB15(white)), "ffff2930");
  png::RGBA one{1, 1, std::vector<uint8_t>(4, 255)};
  EXPECT_EQ(hex(chitu::EncodeRGB15(one)), "dfff");
}

TEST(Chitu, RunLengthsAtTheirLimitsDecodeToTheSamePixels) {
  // The length field grows by a byte at 128, 16384 and 2097152, so both sides of each step are
  // tried.
  for (size_t n : {1u, 2u, 125u, 126u, 127u, 128u, 16383u, 16384u, 2097151u, 2097152u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> pix = filled(n, 200);
    // A black pixel after the run shows whether its length was read back one too long or too
    // short.
    pix.push_back(0);
    std::vector<uint8_t> out(pix.size());
    // The temporary string behind data() lives until the whole expression ends, so the decoder
    // reads valid memory; the second call only supplies the same length.
    ASSERT_TRUE(
        chitu::DecodeRLE7(std::span(reinterpret_cast<const uint8_t*>(chitu::EncodeRLE7(pix).data()),
                                    chitu::EncodeRLE7(pix).size()),
                          out));
    // RLE7 drops the lowest bit and the reader sets it: 200 >> 1 is 100, and 100 << 1 | 1 is 201.
    EXPECT_EQ(out[0], 201);
    EXPECT_EQ(out[n - 1], 201);
    EXPECT_EQ(out[n], 0);
  }
}

TEST(Chitu, AntiAliasingLevelsInOnePassMatchOneLevelAtATime) {
  // Dark and lit runs, grey edges and noise across many thresholds.
  std::mt19937 rng(5);
  std::vector<uint8_t> pix;
  // Each stretch of 700 pixels holds 300 black, 300 white and 100 random ones, so there are runs
  // past the limit of 125 as well as very short ones.
  for (int i = 0; i < 4000; ++i)
    pix.push_back(i % 700 < 300 ? 0 : i % 700 < 600 ? 255 : uint8_t(rng()));
  // Deliberately out of order, and with both extremes: 1 lights everything but black, 255 only
  // full white.
  const std::vector<uint8_t> thresholds = {223, 159, 96, 32, 1, 255};
  const std::vector<std::string> sets = chitu::EncodeRLE1Levels(pix, thresholds);
  ASSERT_EQ(sets.size(), thresholds.size());
  for (size_t s = 0; s < thresholds.size(); ++s) {
    SCOPED_TRACE(int(thresholds[s]));
    // The one-level encoder against the obvious reading of the format: a byte a run.
    std::string want;
    // The first 300 black pixels become 125 + 125 + 50, that is 7d 7d 32. Bit 7 marks a lit run,
    // which is why a length has to stay below 128.
    for (size_t i = 0; i < pix.size();) {
      const bool lit = pix[i] >= thresholds[s];
      size_t j = i;
      while (j < pix.size() && (pix[j] >= thresholds[s]) == lit && j - i < 125) ++j;
      want.push_back(char((lit ? 0x80 : 0) | (j - i)));
      i = j;
    }
    EXPECT_EQ(hex(sets[s]), hex(want));
    EXPECT_EQ(hex(chitu::EncodeRLE1(pix, thresholds[s])), hex(want));
  }
}

// Runs may arrive split where a decoder's rows or a run's length limit end: every encoder joins
// equal neighbours, so the bytes are those of the whole runs. An odd width puts the middle of
// each row off the runs' ends.
TEST(Chitu, RunEncodingsIgnoreWhereRunsAreSplit) {
  const int64_t w = 37, h = 9;
  std::mt19937 rng(17);
  std::vector<uint8_t> pix(size_t(w * h), 0);
  for (size_t i = 0; i < pix.size(); ++i) {
    // The 40 black pixels run past the first row of 37 and the white ones cross several rows; then
    // come a ramp of single greys and a random mix of 0, 85, 170 and 255.
    pix[i] = i < 40 ? 0 : i < 150 ? 255 : i < 200 ? uint8_t(i) : uint8_t(rng() % 4 * 85);
  }
  printjob::Runs whole, split;
  printjob::RunsOf(pix, w, h, whole);
  split.Width = w;
  split.Height = h;
  for (const printjob::Run& r : whole.Items) {
    // Cuts each run into pieces of 1 to 5 pixels with the same grey. The minimum keeps the last
    // piece from overshooting, so the lengths still add up to r.Length.
    for (uint32_t n = r.Length; n > 0;) {
      const uint32_t k = std::min<uint32_t>(n, 1 + rng() % 5);
      split.Items.push_back({k, r.Grey});
      n -= k;
    }
  }
  // Without extra pieces the comparison below would hold trivially.
  ASSERT_GT(split.Items.size(), whole.Items.size());
  const uint8_t thresholds[] = {223, 159, 96, 32};
  struct Case {
    const char* name;
    std::function<std::string(const printjob::Runs&)> encode;
  };
  const Case cases[] = {
      {"RLE1", [&](const printjob::Runs& r) { return chitu::EncodeRLE1(r, 128); }},
      {"RLE1 levels",
       [&](const printjob::Runs& r) {
         std::string all;
         // The slash keeps the levels apart, so a byte that moved from one level to the next would
         // still show.
         for (const std::string& s : chitu::EncodeRLE1Levels(r, thresholds)) all += hex(s) + "/";
         return all;
       }},
      {"RLE7", [](const printjob::Runs& r) { return chitu::EncodeRLE7(r); }},
      {"RLE7a", [](const printjob::Runs& r) { return chitu::EncodeRLE7a(r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.encode(split)), hex(c.encode(whole)));
  }
}

TEST(Chitu, KeyStreamsMatchThePublishedVectors) {
  struct Case {
    void (*crypt)(uint32_t, uint32_t, std::span<uint8_t>);
    uint32_t key, layer;
    std::string stream;
  };
  const Case cases[] = {
      {chitu::Crypt86, 1, 0, "c3db106892dd3c6e"},
      {chitu::Crypt86, 1, 1, "861ea0015520cc07"},
      {chitu::Crypt86, 0x12345678, 5, "ea054f79ad6ac7cd"},
      {chitu::Crypt9f, 1, 0, "4a50ad7f7b7250b4"},
      {chitu::Crypt9f, 0x12345678, 5, "7c96b6a7f0389ff5"},
      {chitu::CryptFdg, 1, 0, "f74b3f2e06f989f5"},
      {chitu::CryptFdg, 0x12345678, 5, "a02ab0472426c718"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    std::vector<uint8_t> zeros(8, 0);
    // XOR on zeros leaves the key stream itself in the buffer; the second call with the same key
    // and layer must cancel it.
    c.crypt(c.key, c.layer, zeros);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(zeros.data()), 8)), c.stream);
    c.crypt(c.key, c.layer, zeros);
    EXPECT_EQ(zeros, filled(8, 0));
  }
}

// What each format keeps of a grey value.
uint8_t quantised(chitu::Format f, uint8_t g) {
  switch (f) {
    case chitu::Format::Cbddlp: {
      int c = 0;
      // Counts the thresholds at or below g: grey 100 passes 96 and 32, so it reads back as 2 × 64
      // − 1 = 127, and 223 or more gives 255.
      for (int t : {223, 159, 96, 32}) c += g >= t;
      return c == 0 ? 0 : uint8_t(c * 64 - 1);
    }
    case chitu::Format::Photon:
      return g >= 128 ? 255 : 0;
    case chitu::Format::Ctb:
      // Seven bits are kept and the lowest bit is set on reading, except for black: 128 becomes
      // 129, while 0 and 1 become 0.
      return (g >> 1) == 0 ? 0 : uint8_t((g >> 1) << 1 | 1);
    default: {
      // Used for phz and fdg. The halved grey is capped at 0x7C, so 255 becomes 124 and reads back
      // as 248; below the cap its low bit is repeated, so 103 becomes 51 and reads back as 103.
      const int v = std::min(g >> 1, 0x7C);
      return uint8_t(v << 1 | (v & 1));
    }
  }
}

uint32_t u32(const std::string& s, size_t at) {
  // Copied because the offset need not be aligned for a uint32_t. The bytes are taken in the
  // machine's own order, which has to be little-endian like the files.
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
float f32(const std::string& s, size_t at) { return std::bit_cast<float>(u32(s, at)); }

struct Fmt {
  chitu::Format format;
  std::string key;
  // A headerSize of 0x70 also tells the tests that the print parameters sit in blocks outside the
  // header; the 0xD8 formats keep them inside it.
  uint32_t magic, version, headerSize, levels;
};
const Fmt kFormats[] = {
    {chitu::Format::Cbddlp, "cbddlp", 0x12FD0019, 2, 0x70, 4},
    {chitu::Format::Photon, "photon", 0x12FD0019, 1, 0x70, 1},
    {chitu::Format::Ctb, "ctb", 0x12FD0086, 3, 0x70, 1},
    {chitu::Format::Phz, "phz", 0x9FDA83AE, 2, 0xD8, 1},
    {chitu::Format::Fdg, "fdg", 0xBD3C7AC8, 2, 0xD8, 1},
};

class ChituFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("chitutest" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ChituFiles, EveryFormatReadsBackTheSameJob) {
  const printjob::testing::Held sample = printjob::testing::SampleJob(37, 23, 6);
  const printjob::Job& in = sample.Header();
  for (const Fmt& f : kFormats) {
    SCOPED_TRACE(f.key);
    const std::string path = (dir_ / ("plate." + f.key)).string();
    printjob::WriteOptions options;
    // Key and layer number both enter the key stream, so a non-zero key makes the read-back below
    // test decryption too.
    options.Key = 0x12345678;
    ASSERT_TRUE(chitu::Write(sample, path, f.format, options));
    const std::string bytes = *outfile::ReadWhole(path);
    EXPECT_EQ(u32(bytes, 0), f.magic);
    EXPECT_EQ(u32(bytes, 4), f.version);
    const bool split = f.headerSize == 0x70;
    // The large preview follows the header, 400×300, its data right after its 32-byte header.
    const uint32_t large = u32(bytes, split ? 0x3C : f.format == chitu::Format::Phz ? 0x20 : 0x2C);
    EXPECT_EQ(large, f.headerSize);
    EXPECT_EQ(u32(bytes, large), 400u);
    EXPECT_EQ(u32(bytes, large + 4), 300u);
    EXPECT_EQ(u32(bytes, large + 8), large + 32);
    if (split) {
      EXPECT_EQ(u32(bytes, 0x5C), f.levels);
      // Size of the print parameter block, which version 1 does not have.
      EXPECT_EQ(u32(bytes, 0x58), f.version >= 2 ? 60u : 0u);
      EXPECT_EQ(u32(bytes, 0x6C), f.format == chitu::Format::Ctb ? 76u : 0u);
      // Of the formats with the split header only ctb stores the key; the others must leave the
      // word at 0.
      EXPECT_EQ(u32(bytes, 0x64), f.format == chitu::Format::Ctb ? 0x12345678u : 0u);
      EXPECT_EQ(u32(bytes, 0x30), 2u);  // bottom plus transition layer
    }
    if (f.format == chitu::Format::Phz) {
      EXPECT_EQ(u32(bytes, 0xB0), 0x1Cu);
    }
    if (f.format == chitu::Format::Fdg) {
      EXPECT_EQ(u32(bytes, 0x64), 0x4Cu);
    }
    if (f.format == chitu::Format::Ctb) {
      // The block before each layer's data repeats its record and sizes it.
      const uint32_t table = u32(bytes, 0x40);
      for (uint32_t i = 0; i < 6; ++i) {
        // Layer records are 36 bytes apart; the word at 12 is the address of the layer's data and
        // the one at 16 its length.
        const uint32_t rec = table + 36 * i, data = u32(bytes, rec + 12);
        EXPECT_EQ(bytes.substr(data - 84, 36), bytes.substr(rec, 36));
        // The word after the copied record gives the size of block and data together, so a layer
        // of 100 data bytes has 184 here.
        EXPECT_EQ(u32(bytes, data - 84 + 0x24), 84 + u32(bytes, rec + 16));
        EXPECT_EQ(u32(bytes, rec + 0x18), 84u);
        // The light level is the last word of the 84-byte block. Layers 0 and 1 have the bottom
        // exposure and its 200, the others 255.
        EXPECT_EQ(f32(bytes, data - 84 + 0x50), i < 2 ? 200.0f : 255.0f);
      }
    }
    auto back = chitu::Open(path, f.format);
    ASSERT_TRUE(back) << back.error().message();
    const printjob::Job& out = (*back)->Header();
    EXPECT_EQ(out.Width, 37);
    EXPECT_EQ(out.Height, 23);
    EXPECT_FLOAT_EQ(out.ScreenX, in.ScreenX);
    EXPECT_FLOAT_EQ(out.ScreenY, in.ScreenY);
    EXPECT_FLOAT_EQ(out.LayerHeight, 0.05f);
    // The header counts the transition layer as a bottom layer, so the reader reports 2.
    EXPECT_EQ(out.BottomCount, 2);
    EXPECT_EQ(out.Normal.LightOnTime, 8);
    EXPECT_EQ(out.Bottom.LightOnTime, 50);
    EXPECT_EQ(out.Normal.LightOffTime, 1);
    // photon is written as version 1, which has no place for these values, so they are not
    // compared there.
    if (f.version >= 2) {
      EXPECT_EQ(out.Normal.LiftHeight, 5);
      EXPECT_EQ(out.Bottom.LiftSpeed, 40);
      EXPECT_EQ(out.Normal.RetractSpeed, 150);
      EXPECT_EQ(out.Bottom.LightPWM, 200);
      EXPECT_EQ(out.Bottom.LightOffTime, 2);
    }
    EXPECT_EQ(out.Huge.Width, 400);
    EXPECT_EQ(out.Tiny.Height, 125);
    ASSERT_EQ(out.Layers.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      // Compared exactly, as the height has to come back as the very same float.
      EXPECT_EQ(out.Layers[i].Z, in.Layers[i].Z);
      EXPECT_EQ(out.Layers[i].Exposure.LightOnTime, in.Layers[i].Exposure.LightOnTime);
      auto want = *sample.LayerImage(i);
      auto got = (*back)->LayerImage(i);
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_EQ(got->Pix.size(), want.Pix.size());
      for (size_t p = 0; p < want.Pix.size(); ++p) {
        ASSERT_EQ(got->Pix[p], quantised(f.format, want.Pix[p]))
            << "pixel " << p << " grey " << int(want.Pix[p]);
      }
    }
  }
}

// cbddlp keeps one copy of equal bit-run sets: the four thresholds of a black-and-white layer,
// and a layer equal to the one before. The records point at it and every layer reads back.
TEST_F(ChituFiles, CbddlpWritesEqualSetsOnce) {
  const int64_t w = 250, h = 100;  // 25000 pixels: 200 run bytes a black set
  // A copy, so that its layers can be replaced; the sample job itself is gone after this
  // statement.
  printjob::Job job = printjob::testing::SampleJob(w, h, 1).Header();
  std::vector<printjob::Grey> layers;
  job.Layers.clear();
  for (int i = 0; i < 4; ++i) {
    printjob::Grey g{w, h, std::vector<uint8_t>(size_t(w * h), 0)};
    // Layers 0, 1 and 3 get a white block 100 pixels wide on rows 20 to 59, and layer 2 stays
    // black.
    if (i != 2)
      for (int64_t y = 20; y < 60; ++y) std::fill_n(&g.Pix[size_t(y * w + 30)], 100, 255);
    // Row 40, column 50 lies inside the white block, so a set that leaves this pixel dark has to
    // break a run there.
    if (i == 3) g.Pix[size_t(40 * w + 50)] = 128;  // one grey pixel: its sets differ
    layers.push_back(g);
    job.Layers.push_back({0.05f * float(i + 1), job.Normal});
  }
  const printjob::testing::Held sample(job, layers);
  const std::string path = (dir_ / "shared.cbddlp").string();
  ASSERT_TRUE(chitu::Write(sample, path, chitu::Format::Cbddlp, {}));
  const std::string bytes = *outfile::ReadWhole(path);
  const uint32_t table = u32(bytes, 0x40);
  auto offset = [&](uint32_t set, uint32_t layer) {
    // The records are stored set by set: with four layers, set 2 of layer 3 is record 2 × 4 + 3 =
    // 11. The 12 is the place of the data address in a record.
    return u32(bytes, table + 36 * (set * 4 + layer) + 12);
  };
  std::set<uint32_t> blobs;
  for (uint32_t s = 0; s < 4; ++s) {
    for (uint32_t i = 0; i < 4; ++i) blobs.insert(offset(s, i));
    EXPECT_EQ(offset(s, 0), offset(0, 0));  // bilevel: one set for every threshold
    EXPECT_EQ(offset(s, 1), offset(0, 0));  // the same as the layer before
  }
  // Layers 0 and 1, layer 2 (black) and layer 3's two sets: thresholds 223 and 159 leave its
  // grey pixel dark, 96 and 32 light it.
  EXPECT_EQ(blobs.size(), 4u);
  // Sets 0 and 1 share a copy although this layer has grey in it, because both thresholds lie
  // above 128.
  EXPECT_EQ(offset(0, 3), offset(1, 3));
  EXPECT_NE(offset(2, 3), offset(0, 3));
  auto back = chitu::Open(path, chitu::Format::Cbddlp);
  ASSERT_TRUE(back) << back.error().message();
  printjob::testing::ExpectSameLayers(
      sample, **back, [](uint8_t g) { return quantised(chitu::Format::Cbddlp, g); });
}

// Random byte changes and cuts of a valid file: the reader refuses or reads, never crashes, and
// decoding never reads outside the file.
TEST_F(ChituFiles, HostileFilesAreRefusedOrReadSafely) {
  const printjob::testing::Held sample = printjob::testing::SampleJob(19, 7, 4);
  // A fixed seed damages the files the same way on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const Fmt& f : kFormats) {
    SCOPED_TRACE(f.key);
    const std::string path = (dir_ / ("good." + f.key)).string();
    ASSERT_TRUE(chitu::Write(sample, path, f.format, {}));
    const std::string good = *outfile::ReadWhole(path);
    const std::string bad = (dir_ / ("bad." + f.key)).string();
    for (int round = 0; round < 150; ++round) {
      std::string b = good;
      // Every third round cuts the file at a random length, possibly to nothing; the others
      // overwrite 1 to 8 bytes.
      if (round % 3 == 0) {
        b.resize(rng() % b.size());
      } else {
        for (int k = 0; k < 1 + round % 8; ++k) b[rng() % b.size()] = char(rng());
      }
      { std::ofstream(bad, std::ios::binary) << b; }
      // The stream above was closed by the end of its own scope, so the damaged bytes are on disk
      // before they are read.
      auto src = chitu::Open(bad, f.format);
      if (!src) continue;
      // The results are dropped on purpose: an error is as good as an image here, and only a crash
      // or a bad access would fail the test. The layer count comes from the damaged file.
      for (size_t i = 0; i < (*src)->Header().Layers.size(); ++i) (void)(*src)->LayerImage(i);
    }
  }
}

// Each layout is one table that the writer and the reader both walk: its size and the offsets of
// fields the reader relies on are the formats' own, and every field reads back what it wrote.
TEST(Chitu, LayoutTablesHaveTheFormatsSizesAndOffsets) {
  using namespace chitu::detail;
  const struct {
    const char* name;
    // The five tables all describe the same Header type, so one list of cases covers the split
    // blocks and the single-header formats alike.
    binary::Table<Header> table;
    uint32_t size;
    std::vector<std::pair<const char*, uint32_t>> offsets;
  } cases[] = {
      {"split",
       kSplitHeader,
       0x70,
       {{"ResolutionX", 0x34},
        {"PrintParamsOffset", 0x54},
        {"LightPWM", 0x60},
        {"SlicerInfoSize", 0x6C}}},
      {"params", kPrintParams, 60, {{"VolumeMl", 0x14}, {"BottomLightOffDelay", 0x20}}},
      {"info", kSlicerInfo, 76, {{"MachineNameOffset", 0x1C}, {"SoftwareVersion", 0x30}}},
      {"phz",
       kPhzHeader,
       0xD8,
       {{"LightPWM", 0x3C},
        {"EncryptionKey", 0x58},
        {"MachineNameSize", 0x94},
        {"EncryptionMode", 0xB0}}},
      {"fdg",
       kFdgHeader,
       0xD8,
       {{"LightPWM", 0x40},
        {"EncryptionKey", 0x5C},
        {"MachineNameOffset", 0x74},
        {"RetractSpeed", 0x98}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(binary::SizeOf(c.table), c.size);
    for (const auto& [field, at] : c.offsets)
      EXPECT_EQ(binary::OffsetOf(c.table, field), at) << field;
    // Right offsets do not show that two fields were bound to the same member; the round trip
    // does, since one value would then overwrite the other.
    binary::testing::ExpectRoundTrip(c.table);
  }
  EXPECT_EQ(binary::SizeOf<Preview>(kPreview), 32u);
  EXPECT_EQ(kRecordSize, 36u);
  EXPECT_EQ(binary::OffsetOf<Record>(kRecord, "PageNumber"), 0x14u);
  EXPECT_EQ(kLayerBlockSize, 84u);
  // The block in the file starts with a copy of the 36-byte record, so table offsets count from
  // there: 36 + 44 = 80, or 0x50, where the ctb file test finds the light level.
  EXPECT_EQ(kRecordSize + binary::OffsetOf<LayerBlock>(kLayerBlock, "LightPWM"), 0x50u);
  binary::testing::ExpectRoundTrip<Preview>(kPreview);
  binary::testing::ExpectRoundTrip<Record>(kRecord);
  binary::testing::ExpectRoundTrip<LayerBlock>(kLayerBlock);
}

}  // namespace
