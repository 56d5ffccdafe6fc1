// Plate conversion end to end: the agent slices a model with printersim's settings, converts the
// plate with POST /slice/convert/:format, and the files are read back with the format library.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/export/formats/formats.hpp"
#include "tests/support/host_and_agent.hpp"
#include "tests/support/stl_fixture.hpp"

namespace {

namespace fs = std::filesystem;

class Convert : public testsupport::HostAndAgent {};

// The entries of `dir`, but for the lists of kept outputs each running agent holds there.
std::set<fs::path> Listing(const fs::path& dir) {
  std::set<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.path().filename().string().starts_with("lumenvat-kept-")) names.insert(e.path());
  }
  return names;
}

TEST_F(Convert, ASlicedPlateConvertsToCtbAndSl1) {
  const fs::path model = fs::path(tmp_) / "box.stl";
  testsupport::WriteBoxStl(model, -5, -3, 5, 3, 1);  // 10 x 6 x 1 mm: 20 layers of 50 µm
  auto client = agent_->Client();
  auto started = client.Post(
      "/slice/preview",
      httplib::Params{
          {"printer", printer_}, {"profile", "1"}, {"stl", model.string()}, {"format", "stl"}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body << agent_->Stdout();
  const fs::path dir = nlohmann::json::parse(started->body)["path"].get<std::string>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline && !fs::exists(dir / "plate.json")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(fs::exists(dir / "plate.json")) << agent_->Stderr();

  // A conversion adds its converted file to the temporary directory and nothing else.
  std::set<fs::path> expected = Listing(tmp_);
  for (const std::string key : {"ctb", "sl1"}) {
    SCOPED_TRACE(key);
    auto res = client.Post("/slice/convert/" + key, httplib::Params{{"path", dir.string()}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const fs::path file = nlohmann::json::parse(res->body)["file"].get<std::string>();
    ASSERT_FALSE(file.empty()) << agent_->Stdout();
    // A random number and the key, in the agent's temporary directory.
    EXPECT_EQ(file.parent_path(), fs::path(tmp_));
    EXPECT_EQ(file.extension(), "." + key);
    EXPECT_TRUE(std::ranges::all_of(file.stem().string(), ::isdigit)) << file;
    expected.insert(file);
    EXPECT_EQ(Listing(tmp_), expected);
    auto back = formats::Open(file);
    ASSERT_TRUE(back) << back.error().message();
    const printjob::Job& j = (*back)->Header();
    EXPECT_EQ(j.Width, 3840);
    EXPECT_EQ(j.Height, 2400);
    // printersim's screen: 3840 x 2400 pixels of 35 µm.
    EXPECT_NEAR(j.ScreenX, 134.4, 1e-3);
    EXPECT_NEAR(j.ScreenY, 84.0, 1e-3);
    ASSERT_EQ(j.Layers.size(), 20u);
    EXPECT_NEAR(j.Layers[19].Z, 1.0, 1e-4);
    // Layer 10 at the screen centre is lit, a corner dark: the box is 10 x 6 mm.
    auto layer = (*back)->LayerImage(9);
    ASSERT_TRUE(layer) << layer.error().message();
    EXPECT_EQ(layer->Pix[1200 * 3840 + 1920], 255);
    EXPECT_EQ(layer->Pix[0], 0);
    size_t lit = 0;
    for (uint8_t v : layer->Pix) lit += v > 127;
    EXPECT_NEAR(double(lit), 10.0 * 6.0 / (0.035 * 0.035), 1500.0);
    // printersim's profile 1: bottom layers exposed SupportCureTime, never moved at 0 mm/min.
    EXPECT_FLOAT_EQ(j.Bottom.LightOnTime, 40);
    EXPECT_FLOAT_EQ(j.Layers[0].Exposure.LightOnTime, 40);
    EXPECT_FLOAT_EQ(j.Normal.LightOnTime, 8);
    EXPECT_GT(j.PrintTime, 20 * 8);
    if (key == "ctb") {
      EXPECT_GT(j.Layers[19].Exposure.LiftSpeed, 0);
    }
  }

  // A failed conversion leaves nothing either, and its message names the plate and layer.
  fs::remove(dir / "7.png");
  auto res = client.Post("/slice/convert/zip", httplib::Params{{"path", dir.string()}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"file\":\"\"}\n");
  EXPECT_EQ(Listing(tmp_), expected);
  EXPECT_NE(agent_->Stdout().find("Error converting plate: plate " + dir.string() + ": Layer 7:"),
            std::string::npos)
      << agent_->Stdout();
}

// An agent killed in the middle of a conversion cannot clean up; the next agent started on the
// same temporary directory sweeps what the conversion had made (its archive, working directory
// and the unfinished output), leaving the plate and nothing else.
TEST_F(Convert, AKilledConversionIsSweptByTheNextAgent) {
  const fs::path model = fs::path(tmp_) / "tall.stl";
  testsupport::WriteBoxStl(model, -5, -3, 5, 3, 20);  // 400 layers: long enough to interrupt
  auto client = agent_->Client();
  auto started = client.Post(
      "/slice/preview",
      httplib::Params{
          {"printer", printer_}, {"profile", "1"}, {"stl", model.string()}, {"format", "stl"}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const fs::path dir = nlohmann::json::parse(started->body)["path"].get<std::string>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (std::chrono::steady_clock::now() < deadline && !fs::exists(dir / "plate.json")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(fs::exists(dir / "plate.json")) << agent_->Stderr();
  // The job ends after plate.json (its preview may still be drawn); until then the plate is
  // unfinished, and killing the agent would rightly leave it for the sweep.
  bool running = true;
  while (running && std::chrono::steady_clock::now() < deadline) {
    auto state = client.Get("/slice");
    ASSERT_TRUE(state);
    running = nlohmann::json::parse(state->body)["running"] != "0";
    if (running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(running);
  fs::remove(model);
  const std::set<fs::path> before = Listing(tmp_);

  std::thread request([port = agent_->port(), &dir] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(300, 0);
    (void)c.Post("/slice/convert/zip", httplib::Params{{"path", dir.string()}});
  });
  // Killed once the output is being written: its temporary file is there.
  bool writing = false;
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : fs::directory_iterator(tmp_)) writing |= e.path().extension() == ".tmp";
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(writing);
  ::kill(agent_->pid(), SIGKILL);
  agent_->WaitExit(30);
  request.join();
  agent_.emplace(AGENT_PATH, std::vector<std::string>{},
                 std::vector<std::string>{"TMPDIR=" + tmp_});
  ASSERT_TRUE(agent_->ready());
  // The new agent sweeps beside serving, so the test waits until only the plate and, had the
  // conversion finished first, its converted file remain (complete: whole or nothing).
  auto swept = [&] {
    return std::ranges::all_of(Listing(tmp_), [&](const fs::path& p) {
      return before.contains(p) || p.extension() == ".zip";
    });
  };
  const auto sweepDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!swept() && std::chrono::steady_clock::now() < sweepDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::set<fs::path> left = Listing(tmp_);
  for (const fs::path& p : left) {
    if (before.contains(p)) continue;
    EXPECT_EQ(p.extension(), ".zip") << p;
    EXPECT_TRUE(formats::Open(p)) << p;
  }
  EXPECT_TRUE(std::ranges::includes(left, before));
}

}  // namespace
