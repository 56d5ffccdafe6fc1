// vatconvert: converts a sliced plate directory, or any printer file the format library reads,
// into another printer's file format; with --info, prints what a printer file holds.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/export/exporter/exporter.hpp"
#include "app/export/formats/formats.hpp"
#include "app/mlog/mlog.hpp"
#include "app/slicer/plate/plate.hpp"
#include "cmd/usage/usage.hpp"
#include "cmd/vatconvert/progress.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFailed = 1;
constexpr int kUsage = usage::kStatus;
// 130 is the shell's convention for a process ended by SIGINT (128 + 2). SIGTERM ends with the
// same status here, since both signals share one handler.
constexpr int kInterrupted = 130;

// Set in the signal handler, read by the progress callback and again once the conversion has
// failed. The handler does nothing but set the flag, so the conversion ends through its normal
// return path. Nothing clears it, as one process runs one conversion.
std::atomic<bool> interrupted{false};
void OnSignal(int) { interrupted = true; }

// The log's per-layer notices are for the agent's GET /log; a person reads only errors here.
void EchoLog(const std::string& line) {
  // Matches the literal text of the serialised level field, so a change in the log's spacing or
  // level name would silence errors here.
  if (line.find("\"level\":\"Error\"") != std::string::npos) std::fputs(line.c_str(), stderr);
}

// Returns the exit status so that callers can print and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "vatconvert: %s\n", message.c_str());
  return kFailed;
}

std::string Exposure(const printjob::Exposure& e) {
  char buf[200];
  // snprintf cuts a longer text at the buffer's end instead of overrunning it.
  std::snprintf(buf, sizeof buf,
                "%gs on, %gs off, PWM %d, lift %gmm at %gmm/min, retract %gmm at %gmm/min",
                double(e.LightOnTime), double(e.LightOffTime), e.LightPWM, double(e.LiftHeight),
                double(e.LiftSpeed), double(e.RetractHeight), double(e.RetractSpeed));
  return buf;
}

int Info(const std::string& file) {
  auto src = formats::Open(file);
  if (!src) return Fail(src.error().message());
  const printjob::Job& j = (*src)->Header();
  // The key comes from the path given, not from the opened source.
  std::printf("format:       %s\n", formats::KeyOf(file).c_str());
  std::printf("screen:       %lld x %lld px, %g x %g mm\n", static_cast<long long>(j.Width),
              static_cast<long long>(j.Height), double(j.ScreenX), double(j.ScreenY));
  std::printf("layer height: %g mm\n", double(j.LayerHeight));
  std::printf("layers:       %zu\n", j.Layers.size());
  std::printf("bottom:       %lld layers, %lld transition\n", static_cast<long long>(j.BottomCount),
              static_cast<long long>(j.Transition));
  std::printf("exposure:     %s\n", Exposure(j.Normal).c_str());
  std::printf("bottom exp.:  %s\n", Exposure(j.Bottom).c_str());
  if (!j.MachineName.empty()) std::printf("machine:      %s\n", j.MachineName.c_str());
  // Only formats with fields for them store the estimates.
  if (j.PrintTime > 0) std::printf("print time:   %.0f s\n", double(j.PrintTime));
  if (j.Volume > 0) std::printf("resin:        %.3f ml\n", double(j.Volume));
  std::printf("previews:     %lldx%lld, %lldx%lld\n", static_cast<long long>(j.Huge.Width),
              static_cast<long long>(j.Huge.Height), static_cast<long long>(j.Tiny.Width),
              static_cast<long long>(j.Tiny.Height));
  std::printf("%-7s %-10s %s\n", "layer", "Z (mm)", "exposure");
  for (size_t i = 0; i < j.Layers.size(); ++i) {
    // Layers are counted from 1 for the reader, so index 0 prints as layer 1.
    std::printf("%-7zu %-10g %s\n", i + 1, double(j.Layers[i].Z),
                Exposure(j.Layers[i].Exposure).c_str());
  }
  return 0;
}

int Convert(const std::string& input, const std::string& output) {
  // Zero-initialising leaves SA_RESTART unset, so a blocking system call cut short by a signal may
  // fail with EINTR instead of resuming. Info installs no handlers, so there a signal keeps its
  // default action.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // The output name is checked before the input is opened, so a wrong extension is reported
  // without reading a plate first.
  if (!formats::Known(formats::KeyOf(output))) {
    std::string keys;
    for (const std::string& key : formats::Keys()) keys += (keys.empty() ? "" : ", ") + key;
    return Fail(output + ": the extension names no format this tool writes (one of " + keys + ")");
  }
  // Static storage lets the callback below use the bar without capturing it; a plain local would
  // have to be captured by reference.
  static vatconvert::Progress bar(stderr, isatty(STDERR_FILENO) == 1);
  printjob::WriteOptions write;
  // Returns false once a signal has arrived, so an interruption is noticed at the next progress
  // report and not at once.
  write.Progress = [](size_t done, size_t total) {
    bar.Update(int64_t(done), int64_t(total));
    return !interrupted.load();
  };
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  status::Result<> r;
  // With the error_code overload a path that cannot be examined counts as no directory instead of
  // throwing. It then goes to formats::Convert, whose error is the one reported.
  if (fs::is_directory(input, ec)) {
    // A plate directory is converted exactly as the agent converts it.
    auto opened = plate::Open(input);
    if (!opened) {
      using File = plate::OpenFault::File;
      const File file = opened.error().file;
      // The fault tells which of the plate's files failed; a value other than Plate or Profile is
      // reported as the options.
      return Fail(std::string(file == File::Plate     ? "cannot read the plate: "
                              : file == File::Profile ? "cannot read the profile: "
                                                      : "cannot read the options: ") +
                  opened.error().error.message());
    }
    r = exporter::ConvertPlate(opened->plate, opened->options, opened->profile, output, write);
  } else {
    r = formats::Convert(input, output, write);
  }
  if (!r) {
    // The bar is erased before a message is printed, otherwise the text would start behind it on
    // the same line.
    bar.Abandon();
    // The flag matters only after a failure: if a signal arrives after the last progress report
    // and the conversion still succeeds, the run counts as a success and returns 0.
    if (interrupted) {
      std::fprintf(stderr, "vatconvert: interrupted; nothing was written to %s\n", output.c_str());
      return kInterrupted;
    }
    return Fail(r.error().message());
  }
  // Ends the bar's line before the closing message, which goes to standard output while the
  // progress goes to standard error.
  bar.Done();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s written in %.1f s\n", output.c_str(), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Installed before any work starts, so that errors logged while a file is read reach the person
  // at the terminal.
  mlog::Log.SetEchoForTest(EchoLog);
  CLI::App app{
      "Converts a sliced plate directory or a printer file into another printer file format.",
      "vatconvert"};
  std::string info, input, output;
  app.add_option("--info", info, "Print the header, layer count, heights and exposures of FILE")
      ->option_text("FILE");
  app.add_option("input", input, "Plate directory or printer file to convert");
  app.add_option("output", output, "File to write; its extension names the format");
  // A value ends the run with that status; an empty optional lets it go on.
  if (const std::optional<int> status = usage::Parse(app, argc, argv, "vatconvert")) return *status;
  if (!info.empty()) {
    // Positionals are filled in the order they were added, so checking `input` alone also catches
    // a second one.
    if (!input.empty()) {
      std::fprintf(stderr, "vatconvert: --info takes one file and nothing else\n");
      return kUsage;
    }
    return Info(info);
  }
  // The two positionals are not marked as required because --info runs without them, so their
  // presence is checked here.
  if (input.empty() || output.empty()) {
    std::fprintf(stderr,
                 "vatconvert: a plate directory or printer file and an output file are needed\n"
                 "Run with --help for more information.\n");
    return kUsage;
  }
  return Convert(input, output);
}
