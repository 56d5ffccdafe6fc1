/*
 * Exercises packing, unpacking and the entry-by-entry archive on real files below a scratch
 * directory that each test gets fresh and removes afterwards. Finished archives are judged by
 * Python's zipfile module: a script prints one line per entry, and the lines are parsed back into
 * records to compare with what went in. In the other direction Python builds the archives to
 * unpack, so entry names and modes that packing would not produce can be tried as well. The tests
 * need /usr/bin/python3 and a writable /tmp.
 */
#include "app/compress/compress.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace compress {

struct Layer {
  std::vector<float> xs;
};

// A stand-in stream encoding: the values' text, one per line.
template <>
struct StreamEncoder<Layer> {
  static std::string Encode(const Layer& l) {
    std::string out;
    // std::to_string prints six decimals, so 1.5 becomes "1.500000" and a line feed.
    for (float x : l.xs) out += std::to_string(x) + "\n";
    return out;
  }
};

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs Debian's python3 with `script` (argument: `arg`) and answers its standard output. The
// archives are read and written by python's zipfile module, not by the code under test.
std::string Python(const std::string& script, const std::string& arg) {
  // The process id keeps test processes running side by side apart. Within one process the name is
  // reused, so calls must not overlap.
  const fs::path file =
      fs::temp_directory_path() / ("ziptest" + std::to_string(::getpid()) + ".py");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // script before python starts.
  std::ofstream(file) << script;
  // The argument stands in single quotes for the shell, so it must not contain one itself.
  const std::string cmd = "/usr/bin/python3 " + file.string() + " '" + arg + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove(file);
  return out;
}

// One archive entry as parsed from the script's output: `method` is the ZIP compression number,
// `mode` the upper 16 bits of the external attributes (file type and permissions), `content` the
// uncompressed bytes.
struct Entry {
  std::string name;
  int method;
  unsigned mode;
  std::string date;
  std::string content;
};

// Every entry of the archive as python sees it; the archive's checksums are verified first.
std::vector<Entry> List(const std::string& archive) {
  // The fields are separated by blanks, so entry names used in these tests must not contain any.
  // Content travels as hex because line feeds or binary bytes would break the line format, and "-"
  // stands for no content.
  const std::string out = Python(R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
if bad: print("BAD", bad); sys.exit(0)
for i in z.infolist():
    print(i.filename, i.compress_type, oct(i.external_attr >> 16), "%04d-%02d-%02d %02d:%02d:%02d" % i.date_time,
          z.read(i).hex() or "-")
)",
                                 archive);
  std::vector<Entry> entries;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    Entry e;
    std::string mode, day, time, hex;
    f >> e.name >> e.method >> mode >> day >> time >> hex;
    // Python's oct() writes "0o100640"; dropping the first two characters leaves the octal digits.
    // A "BAD" line has no such field, so the conversion throws and a damaged archive fails the
    // test.
    e.mode = std::stoul(mode.substr(2), nullptr, 8);
    e.date = day + " " + time;
    // Two hex digits make one byte: "6f6e65" gives "one".
    for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
      e.content += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    entries.push_back(e);
  }
  return entries;
}

// Keeps archive order, so comparing with ElementsAre checks the order of the entries too.
std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  return names;
}

// A missing file reads as an empty string, so a comparison with expected text fails instead of
// throwing.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CompressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/compresstestXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing parent directories first, and replaces a file that is already there. The
  // content is on disk when the call returns, because the stream closes with its statement.
  void Write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  fs::path root_;
};

// With a single source, "sub/a.png" appears as plain "a.png" and no directory entry is written;
// the two archives and the symbolic link are absent.
TEST_F(CompressTest, FolderIsFlatAndSkipsArchives) {
  const fs::path plate = root_ / "slicer1";
  Write(plate / "1.png", "one");
  Write(plate / "2.png", std::string(5000, 'x'));
  Write(plate / "plate.json", "{}");
  Write(plate / "x.zip", "zip");
  Write(plate / "y.lumenvat", "vat");
  Write(plate / "sub" / "a.png", "a");
  fs::create_symlink("/etc/hostname", plate / "link.png");
  ::chmod((plate / "1.png").c_str(), 0640);
  // tm_year counts from 1900 and tm_mon from 0, so month 4 is May. tm_isdst of -1 lets mktime work
  // out daylight saving time. The seconds are even because ZIP's basic time field counts in steps
  // of two seconds.
  std::tm when{};
  when.tm_year = 2020 - 1900, when.tm_mon = 4, when.tm_mday = 6, when.tm_hour = 7;
  when.tm_min = 8, when.tm_sec = 10, when.tm_isdst = -1;
  const utimbuf times{std::mktime(&when), std::mktime(&when)};
  ::utime((plate / "1.png").c_str(), &times);

  auto archive = Folder(plate.string());
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_THAT(fs::path(*archive).filename().string(), StartsWith("prepared"));
  EXPECT_EQ(fs::path(*archive).parent_path(), fs::temp_directory_path());
  const auto entries = List(*archive);
  // Removed before the checks, so a failing one leaves nothing behind in the temporary directory.
  fs::remove(*archive);
  EXPECT_THAT(Names(entries), ElementsAre("1.png", "2.png", "plate.json", "a.png"));
  // Stops the test here when the count is wrong, since the lines below index into the vector.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].method, 8);  // Deflate
  // 0100000 marks a regular file; 0640 is the permission set above.
  EXPECT_EQ(entries[0].mode, 0100640u);
  EXPECT_EQ(entries[0].date, "2020-05-06 07:08:10");
  EXPECT_EQ(entries[0].content, "one");
  EXPECT_EQ(entries[1].content, std::string(5000, 'x'));
}

// Packing the temporary directory itself must not nest the archives this program left there, nor
// the archive being written.
TEST_F(CompressTest, FolderLeavesOutOwnArchives) {
  const char* before = std::getenv("TMPDIR");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  const std::string saved = before ? before : "";
  ::setenv("TMPDIR", root_.c_str(), 1);
  Write(root_ / "1.png", "one");
  Write(root_ / "plate.json", "{}");
  Write(root_ / "prepared123456", "an earlier archive");
  Write(root_ / "preparedABCDEF.x1y2z3", "libzip's working copy");
  Write(root_ / "exportQWERTY", "a vector archive");
  // Has the reserved prefix but lies one level down, so it must be packed: the exclusion covers
  // only files directly in the temporary directory.
  Write(root_ / "sub" / "prepared.png", "not in the temporary directory itself");
  auto archive = Folder(root_.string());
  // The environment is restored before the first assertion, which may leave the test early; later
  // tests would otherwise look for temporary files in a directory that TearDown has removed.
  if (before) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(fs::path(*archive).parent_path(), root_);
  EXPECT_THAT(Names(List(*archive)), ElementsAre("1.png", "plate.json", "prepared.png"));
}

// Each directory comes before its contents, a trailing slash as in "d2/" does not change the
// prefix, a source that is a plain file goes in by its base name, and the missing source is passed
// over without an error.
TEST_F(CompressTest, SeveralSourcesKeepTheirDirectories) {
  Write(root_ / "d1" / "a.png", "a");
  Write(root_ / "d1" / "sub" / "b.png", "b");
  Write(root_ / "d2" / "c.png", "c");
  Write(root_ / "d2" / "c.zip", "skipped");
  Write(root_ / "f.txt", "f");
  const std::string target = root_ / "out.zip";
  ASSERT_TRUE(
      ZipFolders({root_ / "d1", root_ / "missing", root_ / "d2/", root_ / "f.txt"}, target));
  EXPECT_THAT(Names(List(target)), ElementsAre("d1/", "d1/a.png", "d1/sub/", "d1/sub/b.png", "d2/",
                                               "d2/c.png", "f.txt"));
}

TEST_F(CompressTest, MissingSourceGivesAnEmptyArchive) {
  auto archive = Folder((root_ / "nothing").string());
  ASSERT_TRUE(archive);
  EXPECT_TRUE(List(*archive).empty());
  // 22 bytes is the size of a ZIP end-of-central-directory record without a comment, which is all
  // that an archive without entries holds.
  EXPECT_EQ(fs::file_size(*archive), 22u);
  fs::remove(*archive);
  // An empty source list does not hide a target that cannot be created.
  EXPECT_FALSE(ZipFolders({}, (root_ / "no" / "dir.zip").string()));
}

// Builds an archive with python: each item is name, content and unix mode (0 = none).
std::string MakeArchive(const fs::path& path,
                        const std::vector<std::tuple<std::string, std::string, unsigned>>& items) {
  // Names and contents are pasted into single-quoted Python literals, so they must hold no quote
  // or backslash.
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
  for (const auto& [name, content, mode] : items) {
    script += "i = zipfile.ZipInfo(" + std::string("'") + name + "')\n";
    // System 3 is Unix in the ZIP format; readers then take the upper 16 bits of the attributes as
    // the file mode.
    script += "i.create_system = 3\ni.external_attr = " + std::to_string(mode) + " << 16\n";
    script += "z.writestr(i, '" + content + "')\n";
  }
  script += "z.close()\n";
  Python(script, path.string());
  return path.string();
}

TEST_F(CompressTest, UnzipExtractsFilesWithPermissions) {
  const fs::path dest = root_ / "dest";
  // Unzip does not create directories, so "sub" must be there before "sub/b.txt" is extracted.
  fs::create_directories(dest / "sub");
  const std::string archive = MakeArchive(root_ / "in.zip", {{"a.txt", "alpha", 0100600},
                                                             {"sub/", "", 040755},
                                                             {"sub/b.txt", "beta", 0104755},
                                                             {"x/../c.txt", "gamma", 0}});
  ASSERT_TRUE(Unzip(archive, dest.string()));
  EXPECT_EQ(Read(dest / "a.txt"), "alpha");
  EXPECT_EQ(Read(dest / "sub" / "b.txt"), "beta");
  // "x/../c.txt" stays inside the destination once resolved, so it is accepted and lands beside
  // a.txt, although no "x" exists.
  EXPECT_EQ(Read(dest / "c.txt"), "gamma");
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 077 the expected 0755 below becomes 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(dest / "a.txt").permissions(), static_cast<fs::perms>(0600 & ~mask));
  // set-id bits from an archive are dropped
  EXPECT_EQ(fs::status(dest / "sub" / "b.txt").permissions(), static_cast<fs::perms>(0755 & ~mask));

  auto tmp = UnzipTmp(archive);
  EXPECT_FALSE(tmp.outcome);  // sub/ does not exist in a fresh directory
  EXPECT_THAT(tmp.outcome.error().message(),
              StartsWith("Problem openning individual file on disk"));
  // a.txt precedes the failing entry in the archive and therefore stays; the caller has to remove
  // the directory even after a failure.
  EXPECT_EQ(Read(fs::path(tmp.directory) / "a.txt"), "alpha");
  fs::remove_all(tmp.directory);
}

TEST_F(CompressTest, UnzipRefusesEntriesThatLeaveTheDestination) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  Write(outside / "keep.txt", "original");
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::string, unsigned>> items;
  };
  // Built at run time because the absolute name depends on the scratch directory.
  const std::string abs = (outside / "abs.txt").string();
  const std::vector<Case> cases = {
      {"parent", {{"../evil.txt", "evil", 0100644}}},
      {"deep parent", {{"a/../../evil.txt", "evil", 0100644}}},
      {"absolute", {{abs, "evil", 0100644}}},
      {"symlink entry", {{"link", "../outside/keep.txt", 0120777}}},
      {"planted link", {{"planted", "evil", 0100644}}},
      {"planted dir link", {{"plantdir/keep.txt", "evil", 0100644}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dest = root_ / "dest";
    // Every case starts from a new destination holding the same two links. remove_all deletes
    // links themselves, not what they point to, so `outside` survives between rounds.
    fs::remove_all(dest);
    fs::create_directories(dest);
    fs::create_symlink(outside / "keep.txt", dest / "planted");
    fs::create_directory_symlink(outside, dest / "plantdir");
    const std::string archive = MakeArchive(root_ / "hostile.zip", c.items);
    auto r = Unzip(archive, dest.string());
    EXPECT_FALSE(r);
    EXPECT_EQ(Read(outside / "keep.txt"), "original");
    // Both parent cases resolve to this path: "a/../../evil.txt" goes into "a", then up twice from
    // there.
    EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
    EXPECT_FALSE(fs::exists(abs));
    // exists() follows links, and the entry's target "../outside/keep.txt" is a real file, so an
    // extracted link would be noticed.
    EXPECT_FALSE(fs::exists(dest / "link"));
  }
}

TEST_F(CompressTest, UnzipOfANonArchiveFails) {
  Write(root_ / "plain.zip", "not a zip file at all");
  auto r = Unzip((root_ / "plain.zip").string(), root_.string());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Problem openining source compressed file - "));
  EXPECT_FALSE(Unzip((root_ / "none.zip").string(), root_.string()));
}

TEST_F(CompressTest, StorageTakesEntriesFromSeveralThreads) {
  auto storage = Storage::NewStorage("");
  ASSERT_TRUE(storage);
  const std::string path = (*storage)->Path();
  EXPECT_THAT(fs::path(path).filename().string(), StartsWith("export"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Thread 2 writes 50 to 74; together the four threads cover 0 to 99 without a duplicate
        // name.
        const std::string n = std::to_string(t * 25 + i);
        ASSERT_TRUE((*storage)->AddStringFile(n + ".bin", "layer " + n));
      }
    });
  }
  // All threads must end before the entries below are added, since those are checked at fixed
  // positions from 100 on.
  for (auto& th : threads) th.join();
  Write(root_ / "3d.png", "preview");
  ASSERT_TRUE((*storage)->AddFile("3d.png", (root_ / "3d.png").string()));
  // The read fails before the archive is touched, so no entry appears and options.json takes
  // position 101.
  EXPECT_FALSE((*storage)->AddFile("missing.png", (root_ / "missing.png").string()));
  ASSERT_TRUE(
      (*storage)->AddJSON("options.json", std::map<std::string, std::string>{{"a", "<&>"}}));
  ASSERT_TRUE((*storage)->AddStruct("7", Layer{{1.5f, 2}}));
  std::string big;
  // Gives 577,450 digits, far more than one 64 KiB buffer.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i % 977);
  ASSERT_TRUE((*storage)->AddStringFile("big", big));
  ASSERT_TRUE((*storage)->AddStringFile("empty", ""));
  ASSERT_TRUE((*storage)->Close());
  const auto entries = List(path);
  fs::remove(path);
  // 100 from the threads, then 3d.png, options.json, 7, big and empty.
  ASSERT_EQ(entries.size(), 105u);
  EXPECT_EQ(entries[102].content, "1.500000\n2.000000\n");
  EXPECT_EQ(entries[103].content, big);
  EXPECT_EQ(entries[104].content, "");
  EXPECT_EQ(entries[100].content, "preview");
  EXPECT_EQ(entries[101].name, "options.json");
  EXPECT_EQ(entries[101].content, "{\"a\":\"\\u003c\\u0026\\u003e\"}\n");
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(entries[i].method, 8);
    // Thread order is arbitrary, so each content is checked against its own name: "42.bin" without
    // its last four characters must hold "layer 42".
    EXPECT_EQ(entries[i].content, "layer " + entries[i].name.substr(0, entries[i].name.size() - 4));
  }
}

TEST_F(CompressTest, StorageCloseReportsFailure) {
  const fs::path dir = root_ / "gone";
  fs::create_directories(dir);
  auto storage = Storage::NewStorage((dir / "v.nslice").string());
  ASSERT_TRUE(storage);
  ASSERT_TRUE((*storage)->AddStringFile("1", "data"));
  // Entries are held in memory until Close, so the lost directory only shows there.
  fs::remove_all(dir);
  EXPECT_FALSE((*storage)->Close());

  EXPECT_FALSE(Storage::NewStorage((root_ / "no" / "dir.nslice").string()));

  auto empty = Storage::NewStorage((root_ / "empty.nslice").string());
  ASSERT_TRUE(empty);
  ASSERT_TRUE((*empty)->Close());
  EXPECT_TRUE(List((root_ / "empty.nslice").string()).empty());
  // The first Close gave up the archive handle, so a second one is an error and not a silent
  // success.
  EXPECT_FALSE((*empty)->Close());
}

}  // namespace
}  // namespace compress
