/*
 * Checks the binary helpers against bytes written out by hand and against an outside ZIP reader.
 * One field table drives both Put and Get, so a single golden string fixes the layout, while cut
 * and overlong records show what happens at its edges. The archive test sends its data through
 * ZipOut into an OutFile and commits before python3 opens the result, because the final name does
 * not exist until then. The tests that touch the disk work in directories named after the process
 * id and remove them at the end.
 */
#include "app/export/binary/binary.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/outfile/outfile.hpp"

namespace {

// A record with a field of every kind, laid out with reserved bytes between them.
struct Sample {
  uint32_t Magic = 0;
  std::string Name;
  uint16_t Short = 0;
  float Height = 0;
  uint32_t Count = 0;
};

// Table order is file order, and each offset follows from the sizes before it: Magic at 0, Name at
// 4, Short at 10, three reserved bytes at 12, Height at 15 and Count at 19, 23 bytes in all.
constexpr binary::Field<Sample> kSample[] = {
    binary::U32<&Sample::Magic>("Magic"),   binary::Text<&Sample::Name, 6>("Name"),
    binary::U16<&Sample::Short>("Short"),   binary::Zeros<Sample>(3),
    binary::F32<&Sample::Height>("Height"), binary::U32<&Sample::Count>("Count"),
};

TEST(Binary, FieldTableWritesAndReadsTheSameLayout) {
  static_assert(binary::SizeOf<Sample>(kSample) == 23);
  static_assert(binary::OffsetOf<Sample>(kSample, "Height") == 15);
  const Sample want{0x12FD0086, "ab", 0xBEEF, 1.5f, 7};
  binary::Bytes b;
  b.U8(0xAA);  // records need not start the file
  binary::Put<Sample>(kSample, want, b);
  const std::string golden(
      "\xAA\x86\x00\xFD\x12"
      "ab\0\0\0\0"
      "\xEF\xBE"
      "\0\0\0"
      "\x00\x00\xC0\x3F"
      "\x07\x00\x00\x00",
      24);
  EXPECT_EQ(b.Str(), golden);
  binary::View v(b.Str());
  Sample got;
  // The 1 skips the 0xAA byte, so Height, at 15 in the record, is read from byte 16.
  binary::Get<Sample>(kSample, v, 1, got);
  EXPECT_TRUE(v.Ok());
  EXPECT_EQ(got.Magic, want.Magic);
  // Text comes back at the full width of its field, zero padding included.
  EXPECT_EQ(got.Name, std::string("ab\0\0\0\0", 6));
  EXPECT_EQ(got.Short, want.Short);
  EXPECT_EQ(got.Height, want.Height);
  EXPECT_EQ(got.Count, want.Count);
  // Cut short: the fields past the end read as 0 and the view says so.
  binary::View cut(std::string_view(b.Str()).substr(0, 20));
  // With 20 bytes and a start of 1, Height takes bytes 16 to 19 and still fits, while Count would
  // need bytes 20 to 23.
  Sample part;
  binary::Get<Sample>(kSample, cut, 1, part);
  EXPECT_FALSE(cut.Ok());
  EXPECT_EQ(part.Height, 1.5f);
  EXPECT_EQ(part.Count, 0u);
  // Text longer than its field is cut to it.
  binary::Bytes longer;
  binary::Put<Sample>(kSample, Sample{0, "abcdefgh", 0, 0, 0}, longer);
  EXPECT_EQ(longer.Str().substr(4, 6), "abcdef");
  EXPECT_EQ(longer.Size(), 23u);
}

// Archives read by python3's zipfile (an independent reader): deflated and stored entries with
// their checksums, and past 65535 entries the ZIP64 records.
TEST(Binary, ZipArchivesReadByAnIndependentReader) {
  const auto dir = std::filesystem::temp_directory_path() / ("ziptest" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Three entries stay within the plain end record; 70000 do not fit its 16-bit count.
  for (size_t entries : {3u, 70000u}) {
    SCOPED_TRACE(entries);
    const std::string path = (dir / "a.zip").string();
    auto f = binary::OutFile::Create(path);
    ASSERT_TRUE(f);
    binary::ZipOut zip(**f, 1700000000);
    ASSERT_TRUE(zip.Add("text", std::string(5000, 'a')));  // deflated
    ASSERT_TRUE(zip.Add("empty", ""));
    for (size_t i = 2; i < entries; ++i)
      ASSERT_TRUE(zip.Add("e/" + std::to_string(i), std::to_string(i)));
    ASSERT_TRUE(zip.Finish());
    ASSERT_TRUE((*f)->Commit());
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "n = z.namelist()\n"
        "i = z.getinfo('text')\n"
        "print(len(n), n[-1], z.read(n[-1]).decode(), len(z.read('text')), i.compress_type, "
        "i.date_time)\n";
    std::ofstream(dir / "check.py") << script;
    FILE* out =
        ::popen(("/usr/bin/python3 " + (dir / "check.py").string() + " " + path).c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    EXPECT_EQ(::pclose(out), 0);
    const std::string last = std::to_string(entries - 1);
    // 1700000000 is 2023-11-14 22:13:20 UTC, and its even second survives the two-second steps of
    // ZIP times. The 8 is the Deflate method of the entry called text.
    EXPECT_EQ(text, std::to_string(entries) + " " +
                        (entries > 2 ? "e/" + last + " " + last : "empty ") +
                        " 5000 8 (2023, 11, 14, 22, 13, 20)\n");
  }
  std::filesystem::remove_all(dir);
}

TEST(Binary, ViewReadsPastTheEndAsZeroAndBad) {
  const uint8_t b[] = {1, 2, 3, 4, 5};
  binary::View v(b);
  // Bytes 1 to 4 are 2, 3, 4, 5, lowest first; the read at 2 below would need a sixth byte.
  EXPECT_EQ(v.U32(1), 0x05040302u);
  EXPECT_TRUE(v.Ok());
  EXPECT_EQ(v.U32(2), 0u);
  EXPECT_FALSE(v.Ok());
  binary::View w(b);
  EXPECT_EQ(w.Str(5, 0), "");
  EXPECT_EQ(w.Str(4, 2), "");
  EXPECT_FALSE(w.Ok());
}

TEST(Binary, OutFileAppearsOnlyWhenCommitted) {
  const auto dir = std::filesystem::temp_directory_path() / ("jobtest" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "a.ctb").string();
  // Someone else's file under the name a fixed temporary name would take stays untouched.
  std::ofstream(path + ".tmp") << "not ours";
  std::vector<std::string> told;
  {
    auto f = binary::OutFile::Create(path, [&](const std::string& tmp) { told.push_back(tmp); });
    ASSERT_TRUE(f);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(path + ".") && told[0].ends_with(".tmp") &&
                told[0] != path + ".tmp");
    EXPECT_TRUE(std::filesystem::exists(told[0]));
    // Leaving the scope without Commit destroys the file object, which must delete the temporary
    // file.
    ASSERT_TRUE((*f)->Write("half"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(told[0]));
  auto f = binary::OutFile::Create(path);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("whole"));
  ASSERT_TRUE((*f)->WriteAt(0, "W"));
  ASSERT_TRUE((*f)->Commit());
  EXPECT_EQ(*outfile::ReadWhole(path), "Whole");
  EXPECT_EQ(*outfile::ReadWhole(path + ".tmp"), "not ours");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  // Just a.ctb and the untouched a.ctb.tmp remain, so no temporary file is left over.
  EXPECT_EQ(files, 2u);
  std::filesystem::remove_all(dir);
}

}  // namespace
