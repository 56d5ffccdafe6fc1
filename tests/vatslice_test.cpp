// The command-line slicer as a process: a small box sliced with the built-in machine and
// profiles and with files of our own, the plate directory it leaves, its summary, and the
// failures that must end with one clear line, a non-zero status and no plate directory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spng.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/stl_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// An RGBA PNG of width x height whose pixels left of `edge` are black, the rest white.
void WriteMask(const fs::path& path, uint32_t width, uint32_t height, uint32_t edge) {
  std::vector<uint8_t> rgba(size_t(width) * height * 4, 255);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < std::min(edge, width); ++x) {
      for (int c = 0; c < 3; ++c) rgba[(size_t(y) * width + x) * 4 + c] = 0;
    }
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header{};
  header.width = width;
  header.height = height;
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &header);
  int error = spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t size = 0;
  void* png = error == 0 ? spng_get_png_buffer(ctx, &size, &error) : nullptr;
  if (png != nullptr) {
    std::ofstream(path, std::ios::binary)
        .write(static_cast<const char*>(png), std::streamsize(size));
    free(png);
  }
  spng_ctx_free(ctx);
}

nlohmann::json ReadJSON(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using testsupport::Outcome;

// A small screen keeps the tests quick: 400 x 300 pixels of 50 µm (20 x 15 mm).
constexpr const char* kSmallMachine =
    R"({"ProjectorWidth": 400, "ProjectorHeight": 300, "XYRes": 50, "DefaultProfile": 7,
        "PreviewGenerate": 0, "PreviewWidth": 200, "PreviewHeight": 120, "Unknown": true})";

class Vatslice : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vatslice-test-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    box_ = dir_ / "box.stl";
    // 10 x 10 mm, 1 mm high, with its corner at the origin: centring moves it.
    testsupport::WriteBoxStl(box_, 0, 0, 10, 10, 1);
    WriteText(dir_ / "machine.json", kSmallMachine);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), "--quiet");
    return testsupport::RunToEnd(VATSLICE_PATH, std::move(args));
  }

  // The directory holds nothing but the inputs: no plate, no hidden work directory.
  void ExpectNoPlateLeft() {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "box.stl" || name == "machine.json" || name == "in") << name;
    }
  }

  fs::path dir_, box_;
};

// The same model sliced twice gives the same layer files byte for byte, not only the same pixels:
// the compressor's choices must not follow where each process happens to put its memory. A ball
// on the built-in 3840 x 2400 screen gives 600 layers of curved edges, enough to show it.
TEST_F(Vatslice, TwoRunsWriteTheSameLayerBytes) {
  const fs::path ball = dir_ / "ball.stl";
  testsupport::WriteBallStl(ball, 15, 120, 240);
  std::vector<fs::path> plates;
  for (const char* name : {"first", "second"}) {
    plates.push_back(dir_ / name);
    Outcome r = Run({ball.string(), plates.back().string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  int layers = 0, different = 0;
  for (const auto& entry : fs::directory_iterator(plates[0])) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != name.size() - 4 || !name.ends_with(".png"))
      continue;
    ++layers;
    if (testsupport::ReadAll(entry.path()) != testsupport::ReadAll(plates[1] / name)) {
      ++different;
      ADD_FAILURE() << name << " differs";
    }
  }
  EXPECT_EQ(layers, 600);
  EXPECT_EQ(different, 0);
}

TEST_F(Vatslice, BuiltInDefaultsMakeACompletePlate) {
  const fs::path out = dir_ / "plate";
  Outcome r = Run({box_.string(), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;

  // Built-in machine 3840 x 2400 at 35 µm, its default profile 1 at 50 µm: 1 mm is 20 layers.
  EXPECT_THAT(r.out, HasSubstr("plate: " + out.string() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("layers: 20\n"));
  EXPECT_THAT(r.out, HasSubstr("faulty layers: none\n"));
  EXPECT_THAT(r.out, HasSubstr("overhang layers: none\n"));
  EXPECT_THAT(r.out, HasSubstr("time: "));
  // 10 x 10 x 1 mm = 0.1 ml, give or take the pixel grid.
  const size_t at = r.out.find("resin volume: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::stod(r.out.substr(at + 14)), 0.1, 0.005);
  // Not a terminal: plain percentage lines ending at 100 %.
  EXPECT_THAT(r.err, HasSubstr("slicing: 100%"));

  for (int n = 1; n <= 20; ++n) EXPECT_TRUE(fs::exists(out / (std::to_string(n) + ".png"))) << n;
  EXPECT_FALSE(fs::exists(out / "21.png"));
  for (const char* name : {"plate.json", "info.json", "profile.json", "options.json", "3d.png"}) {
    EXPECT_TRUE(fs::exists(out / name)) << name;
  }
  nlohmann::json plate = ReadJSON(out / "plate.json");
  EXPECT_EQ(plate["LayersCount"], 20);
  EXPECT_EQ(ReadJSON(out / "info.json").size(), 20u);
  EXPECT_EQ(ReadJSON(out / "profile.json")["ProfileID"], 1);
  nlohmann::json options = ReadJSON(out / "options.json");
  EXPECT_EQ(options["OutputPath"], out.string());
  EXPECT_EQ(options["PWidth"], 3840);

  // The box is centred on the screen: 10 mm / 35 µm ≈ 286 pixels square around (1920, 1200).
  auto layer = testsupport::DecodePngFile(out / "10.png");
  ASSERT_TRUE(layer);
  ASSERT_EQ(layer->width, 3840u);
  ASSERT_EQ(layer->height, 2400u);
  EXPECT_EQ(layer->Red(1920, 1200), 255);
  EXPECT_EQ(layer->Red(1920 - 150, 1200), 0);
  EXPECT_EQ(layer->Red(1920 + 150, 1200), 0);
  EXPECT_NEAR(double(layer->Lit()), 285.7 * 285.7, 285.7 * 4);
  EXPECT_TRUE(testsupport::DecodePngFile(out / "3d.png"));
  // The work directory went away with the rename.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".plate"), std::string::npos);
  }
}

TEST_F(Vatslice, FilesAndOverridesShapeThePlate) {
  // One profile object (as a plate's profile.json holds it) and a list with two profiles. An
  // empty BlankColor would paint empty pixels white, as a host's profile does.
  const std::string colours = R"("FillColor": "#ffffff", "BlankColor": "#000000")";
  WriteText(dir_ / "one.json",
            R"({"ProfileID": 7, "Title": "Seven", "Depth": 100, "AntiAlias": 0, )" + colours + "}");
  WriteText(dir_ / "list.json", R"([{"ProfileID": 4, "Depth": 50, )" + colours +
                                    R"(}, {"ProfileID": 5, "Depth": 250, )" + colours + "}]");
  struct Case {
    std::vector<std::string> args;
    int layers;
    int profile;
    double depth;
  };
  const Case cases[] = {
      {{"--profile", "one.json"}, 10, 7, 100},  // 1 mm at 100 µm
      {{"--profile", "list.json"}, 20, 4, 50},  // no id, no DefaultProfile: first
      {{"--profile", "list.json", "--profile-id", "5"}, 4, 5, 250},
      {{"--profile", "list.json", "--profile-id", "5", "--thickness", "125"}, 8, 5, 125},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(k);
    const fs::path out = dir_ / ("plate" + std::to_string(k++));
    std::vector<std::string> args = {"--machine", (dir_ / "machine.json").string()};
    for (const std::string& a : c.args) {
      args.push_back(a.ends_with(".json") ? (dir_ / a).string() : a);
    }
    args.push_back(box_.string());
    args.push_back(out.string());
    Outcome r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("layers: " + std::to_string(c.layers) + "\n"));
    EXPECT_EQ(ReadJSON(out / "plate.json")["LayersCount"], c.layers);
    nlohmann::json profile = ReadJSON(out / "profile.json");
    EXPECT_EQ(profile["ProfileID"], c.profile);
    EXPECT_EQ(profile["Depth"], c.depth);
    EXPECT_TRUE(fs::exists(out / (std::to_string(c.layers) + ".png")));
    EXPECT_FALSE(fs::exists(out / (std::to_string(c.layers + 1) + ".png")));
    auto layer = testsupport::DecodePngFile(out / "1.png");
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->width, 400u);
    EXPECT_EQ(layer->height, 300u);
    // 10 mm at 50 µm: 200 x 200 pixels, centred.
    EXPECT_EQ(layer->Red(200, 150), 255);
    EXPECT_NEAR(double(layer->Lit()), 200.0 * 200.0, 200.0 * 4);
  }
}

TEST_F(Vatslice, KeepPositionPutsTheOriginAtTheScreenCentre) {
  const fs::path out = dir_ / "plate";
  Outcome r = Run({"--machine", (dir_ / "machine.json").string(), "--keep-position", box_.string(),
                   out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto layer = testsupport::DecodePngFile(out / "5.png");
  ASSERT_TRUE(layer);
  // The box spans 0 … 10 mm: right of and above the centre (rows grow downward).
  EXPECT_EQ(layer->Red(200 + 100, 150 - 100), 255);
  EXPECT_EQ(layer->Red(200 - 20, 150 + 20), 0);
}

TEST_F(Vatslice, MaskDimsTheScreen) {
  // Black left of x = 200 on the 400 x 300 screen: the centred 200 x 200 box keeps its right half.
  WriteMask(dir_ / "mask.png", 400, 300, 200);
  const fs::path out = dir_ / "plate";
  Outcome r = Run({"--machine", (dir_ / "machine.json").string(), "--mask",
                   (dir_ / "mask.png").string(), box_.string(), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto layer = testsupport::DecodePngFile(out / "5.png");
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->Red(150, 150), 0);
  EXPECT_EQ(layer->Red(250, 150), 255);
  EXPECT_NEAR(double(layer->Lit()), 100.0 * 200.0, 200.0 * 3);
}

TEST_F(Vatslice, HollowingIsDoneBeforeThePlateIsPublished) {
  // Hollow interior (no pattern) behind a 20-pixel wall, 5 solid layers at each end.
  WriteText(dir_ / "hollow.json",
            R"({"ProfileID": 1, "Depth": 50, "FillColor": "#ffffff", "BlankColor": "#000000",
                "HatchingType": 2, "HatchingOuterWall": 20, "HatchingTopCap": 5,
                "HatchingBottomCap": 5})");
  const fs::path box = dir_ / "in.stl", out = dir_ / "plate";
  testsupport::WriteBoxStl(box, 0, 0, 10, 10, 2);
  Outcome r = Run({"--machine", (dir_ / "machine.json").string(), "--profile",
                   (dir_ / "hollow.json").string(), box.string(), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("layers: 40\n"));
  auto cap = testsupport::DecodePngFile(out / "2.png"),
       middle = testsupport::DecodePngFile(out / "20.png");
  ASSERT_TRUE(cap && middle);
  EXPECT_NEAR(double(cap->Lit()), 200.0 * 200.0, 200.0 * 4);
  // Only the wall is left: 200^2 - 160^2 pixels, give or take its anti-aliased edge.
  EXPECT_NEAR(double(middle->Lit()), 200.0 * 200.0 - 160.0 * 160.0, 200.0 * 8);
  EXPECT_EQ(middle->Red(200, 150), 0);
}

TEST_F(Vatslice, AdaptiveProfileWritesItsHeights) {
  // A ball, facets wound outward: adaptive heights differ from layer to layer, unlike a box's
  // walls.
  const fs::path out = dir_ / "plate";
  const fs::path ball = dir_ / "in.stl";
  testsupport::WriteBallStl(ball, 5, 24, 48);
  Outcome r = Run({"--machine", (dir_ / "machine.json").string(), "--profile-id", "3",
                   ball.string(), out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json heights = ReadJSON(out / "dynamicthickness.json")["DynamicThickness"];
  const int layers = ReadJSON(out / "plate.json")["LayersCount"];
  ASSERT_EQ(heights.size(), size_t(layers));
  EXPECT_THAT(r.out, HasSubstr("layers: " + std::to_string(layers) + "\n"));
  EXPECT_TRUE(fs::exists(out / (std::to_string(layers) + ".png")));
  EXPECT_NEAR(double(heights.back()), 10, 0.025);  // within the smallest layer
  // The volume follows each layer's own height: a 10 mm ball holds 0.5236 ml (the facetted
  // one a little less).
  const size_t at = r.out.find("resin volume: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::stod(r.out.substr(at + 14)), 0.52, 0.01);
}

TEST_F(Vatslice, InterruptLeavesNoPlate) {
  // 1000 layers of 3840 x 2400: long enough to be interrupted once progress shows.
  const fs::path out = dir_ / "plate";
  const fs::path err = dir_ / "in";
  fs::create_directory(err);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open((err / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    execl(VATSLICE_PATH, VATSLICE_PATH, "-q", "--thickness", "1", box_.c_str(), out.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string text;
  for (int i = 0; i < 6000 && text.find("slicing:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream in(err / "stderr");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  std::ifstream in(err / "stderr");
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("vatslice: interrupted; nothing was written to " + out.string()));
  EXPECT_FALSE(fs::exists(out));
  ExpectNoPlateLeft();
}

TEST_F(Vatslice, TerminalShowsABar) {
  const fs::path out = dir_ / "plate";
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execl(VATSLICE_PATH, VATSLICE_PATH, "-q", "--machine", (dir_ / "machine.json").c_str(),
          box_.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  // Redrawn in place, finished at 100 %, then the summary on lines of its own.
  EXPECT_THAT(text, HasSubstr("\r\033[K["));
  EXPECT_THAT(text, HasSubstr("[##############################] 100%  layer 20/20"));
  EXPECT_THAT(text, HasSubstr("\nplate: " + out.string()));
  EXPECT_EQ(text.find("slicing: "), std::string::npos);
}

TEST_F(Vatslice, ListsProfiles) {
  Outcome r = Run({"--list-profiles"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Standard 50 µm  (machine default)"));
  EXPECT_THAT(r.out, HasSubstr("Fine 25 µm"));
  EXPECT_THAT(r.out, HasSubstr("Adaptive 50 µm"));
}

TEST_F(Vatslice, BadInputEndsWithOneLineAndNoPlate) {
  fs::create_directory(dir_ / "in");
  WriteText(dir_ / "in" / "broken.json", "{\"ProjectorWidth\": ");
  WriteText(dir_ / "in" / "wrongtype.json", R"({"ProjectorWidth": "wide"})");
  WriteText(dir_ / "in" / "empty.stl", "");
  WriteText(dir_ / "in" / "model.3mf", "x");
  WriteText(dir_ / "in" / "file", "x");
  WriteText(dir_ / "in" / "zero.json",
            R"({"ProjectorWidth": 0, "ProjectorHeight": 300, "XYRes": 50})");
  WriteMask(dir_ / "in" / "tiny.png", 2, 2, 1);
  fs::create_directory(dir_ / "in" / "full");
  WriteText(dir_ / "in" / "full" / "1.png", "old");
  const std::string in = (dir_ / "in").string() + "/";
  const std::string box = box_.string(), out = (dir_ / "plate").string();
  const std::string usage =
      "Usage: vatslice [OPTIONS] [MODEL] [OUTDIR]\nRun with --help for more information.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{in + "missing.stl", out},
       1,
       "vatslice: cannot open model " + in + "missing.stl: it does not exist\n"},
      {{in + "model.3mf", out}, 1, "unknown model type"},
      {{in + "empty.stl", out}, 1, "no layers to slice"},
      {{"--machine", in + "nothere.json", box, out},
       1,
       "vatslice: cannot read machine file " + in + "nothere.json: it does not exist\n"},
      {{"--profile", in + "full", box, out},
       1,
       "vatslice: cannot read profile file " + in + "full: it is a directory; name the file\n"},
      {{"--machine", in + "broken.json", box, out},
       1,
       in + "broken.json is not a valid machine configuration"},
      {{"--machine", in + "wrongtype.json", box, out},
       1,
       in + "wrongtype.json is not a valid machine configuration"},
      {{"--profile", in + "broken.json", box, out}, 1, in + "broken.json is not a valid profile"},
      {{"--machine", in + "zero.json", box, out}, 1, "screen size must be positive"},
      {{"--profile-id", "9", box, out}, 1, "profile 9 not found in the built-in profiles"},
      {{"--mask", in + "tiny.png", box, out},
       1,
       "mask " + in + "tiny.png is 2x2, the screen is 400x300"},
      {{"--mask", in + "nomask.png", box, out}, 1, "cannot load mask " + in + "nomask.png"},
      {{"--thickness", "0", box, out}, 1, "--thickness must be a positive number"},
      {{box, in + "file/plate"},
       1,
       "vatslice: cannot create output directory " + in +
           "file/plate: a part of the path is not a directory\n"},
      {{box, in + "file"}, 1, "output path " + in + "file exists and is not a directory"},
      {{box, in + "full"}, 1, "output directory " + in + "full is not empty"},
      // The parser's refusals name the option or argument and show how vatslice is used.
      {{"--profile-id", "x", box, out},
       2,
       "vatslice: --profile-id takes a whole number, not \"x\"\n" + usage},
      {{"--thickness", "thin", box, out},
       2,
       "vatslice: --thickness takes a number, not \"thin\"\n" + usage},
      {{box, out, "--machine"}, 2, "vatslice: --machine needs a value after it\n" + usage},
      {{"--colour", "red", box, out}, 2, "vatslice: unknown option \"--colour\"\n" + usage},
      {{box, out, "extra"}, 2, "vatslice: one argument too many: \"extra\"\n" + usage},
      {{box}, 2, "a model file and an output directory are needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "--machine") == args.end()) {
      // A small screen, so that a case failing late would still be quick.
      args.insert(args.begin(), {"--machine", (dir_ / "machine.json").string()});
    }
    Outcome r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(r.err.rfind("vatslice: ", 0), 0u) << r.err;
    if (c.status == 1) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(out));
    ExpectNoPlateLeft();
  }
  EXPECT_EQ(fs::file_size(dir_ / "in" / "full" / "1.png"), 3u);  // an existing plate is kept
}

}  // namespace

namespace {

TEST_F(Vatslice, NsliceArchiveBesideOrInsteadOfThePlate) {
  const std::string machine = (dir_ / "machine.json").string();
  const fs::path archive = dir_ / "box.nslice";
  Outcome both = Run({"--machine", machine, "--nslice", archive.string(), box_.string(),
                      (dir_ / "plate").string()});
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_THAT(both.out, HasSubstr("nslice: " + archive.string()));
  const auto names = testsupport::ZipNames(archive.string());
  EXPECT_EQ(names.size(), 20u + 2u) << both.out;  // 20 layers, options.json, 3d.png
  EXPECT_FALSE(fs::exists(archive.string() + ".partial"));

  // Sliced again for the same printer: the same layer images.
  Outcome again = Run({"--machine", machine, archive.string(), (dir_ / "again").string()});
  ASSERT_EQ(again.status, 0) << again.err;
  for (int n : {1, 10, 20}) {
    const std::string name = std::to_string(n) + ".png";
    EXPECT_EQ(testsupport::ReadAll(dir_ / "plate" / name),
              testsupport::ReadAll(dir_ / "again" / name))
        << name;
  }

  // Only the archive; a model that cannot be read leaves none.
  Outcome only =
      Run({"--machine", machine, "--nslice", (dir_ / "only.nslice").string(), box_.string()});
  EXPECT_EQ(only.status, 0) << only.err;
  EXPECT_TRUE(fs::exists(dir_ / "only.nslice"));
  // An SLC stack cut inside its second layer: the job fails after the first.
  std::string slc = "cut\r\n\x1a";
  slc.append(257, '\0');
  auto put = [&slc](auto v) { slc.append(reinterpret_cast<const char*>(&v), sizeof v); };
  for (int layer = 0; layer < 2; ++layer) {
    put(0.05f * float(layer + 1));
    put(uint32_t(1));
    put(uint32_t(4));
    put(uint32_t(0));
    for (float v : {-1.f, -1.f, 1.f, -1.f, 1.f, 1.f, -1.f, 1.f}) put(v);
  }
  WriteText(dir_ / "bad.slc", slc.substr(0, slc.size() - 8));
  Outcome bad = Run({"--nslice", (dir_ / "bad.nslice").string(), (dir_ / "bad.slc").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_FALSE(fs::exists(dir_ / "bad.nslice"));
  EXPECT_FALSE(fs::exists(dir_ / "bad.nslice.partial"));

  // A failed run leaves a file of the user's at the target as it was, and nothing beside it.
  WriteText(dir_ / "kept.nslice", "the user's own");
  const size_t files = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  Outcome kept = Run({"--nslice", (dir_ / "kept.nslice").string(), (dir_ / "bad.slc").string()});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(ReadText(dir_ / "kept.nslice"), "the user's own");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), files);
  // A directory is refused before any work.
  fs::create_directory(dir_ / "adir");
  Outcome dir = Run({"--nslice", (dir_ / "adir").string(), box_.string()});
  EXPECT_EQ(dir.status, 1);
  EXPECT_THAT(dir.err, HasSubstr("is a directory"));
  EXPECT_TRUE(fs::is_directory(dir_ / "adir"));
}

}  // namespace
