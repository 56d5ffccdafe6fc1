#include "app/slicer/slicer.hpp"

#include <gtest/gtest.h>

#include "app/slicer/renderer/progress.hpp"

namespace slicer {
namespace {

TEST(SliceStruct, InfoReportsProgress) {
  struct Case {
    int64_t layer_count;
    int64_t layer_number;
    std::string percentage;
  };
  const Case cases[] = {
      {0, 0, "0"},                         // fresh record
      {3, 2, "66"},                        // truncated, not rounded
      {120, 30, "25"}, {120, 150, "125"},  // layer number left over from a taller job
      {-5, 2, "0"},                        // a negative count reports itself and no percentage
      {0, 7, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.layer_count) + "/" + std::to_string(c.layer_number));
    SliceStruct record;
    record.StoreLayerCount(c.layer_count);
    renderer::SetLayerNumber(c.layer_number);
    std::map<std::string, std::string> want = {{"layerCount", std::to_string(c.layer_count)},
                                               {"layerID", std::to_string(c.layer_number)},
                                               {"percentage", c.percentage},
                                               {"running", "0"}};
    EXPECT_EQ(record.Info(), want);
  }
  renderer::SetLayerNumber(0);
}

// A client that sees 100 takes the plate as complete: a job still writing, or one that failed,
// never reports it; the spread above 100 of a leftover layer number is capped too.
TEST(SliceStruct, OnlyAWrittenPlateReportsOneHundred) {
  using Phase = SliceStruct::Phase;
  struct Case {
    Phase phase;
    int64_t layer_number;
    std::string percentage;
  } const cases[] = {
      {Phase::Running, 40, "99"}, {Phase::Running, 50, "99"}, {Phase::Running, 20, "50"},
      {Phase::Failed, 40, "99"},  {Phase::Done, 40, "100"},   {Phase::Idle, 50, "125"},
      {Phase::Done, 31, "100"},  // the last layer to enter rendering was not the top one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer_number);
    SliceStruct record;
    record.StoreLayerCount(40);
    record.SetPhase(c.phase);
    renderer::SetLayerNumber(c.layer_number);
    EXPECT_EQ(record.Info().at("percentage"), c.percentage);
  }
  renderer::SetLayerNumber(0);
}

TEST(SliceStruct, LayerCountFollowsTheJobsCounter) {
  SliceStruct record;
  auto job_count = std::make_shared<int64_t>(40);
  record.SetLayerCount(job_count);
  renderer::SetLayerNumber(10);
  EXPECT_EQ(record.Info().at("layerCount"), "40");
  EXPECT_EQ(record.Info().at("percentage"), "25");
  *job_count = 80;
  EXPECT_EQ(record.Info().at("percentage"), "12");
  renderer::SetLayerNumber(0);
}

}  // namespace
}  // namespace slicer
