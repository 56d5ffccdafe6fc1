// The small shaded 3D picture of a model that goes into a plate ("3d.png"): drawn with the
// software rasteriser at a supersampled size, cropped to the model and scaled down.
#pragma once

#include <string>

#include "app/status/status.hpp"
#include "app/threed/preview/gl/gl.hpp"
#include "app/threed/tri/tri.hpp"

namespace preview {

// The process-wide settings. Width and Height may be changed (SetSize) before a rendering; the
// camera fields are written by every rendering.
struct Settings {
  int Width = 200;  // preview size, pixels
  int Height = 100;
#if defined(__arm__)
  int Factor = 8;  // supersampling in each direction
#else
  int Factor = 16;
#endif
  float Fovy = 25;  // degrees
  float Near = 1;
  float Far = 0;  // 8 x the model's largest extent
  tri::Vertex Eye;
  tri::Vertex Center;
  tri::Vertex Up{0, -1, 1};
  tri::Vertex Light{-0.4685213f, 0.62469506f, 0.62469506f};
  std::string Color = "#CCCCCC";
  gl::Color Ambient{0.2f, 0.2f, 0.2f, 1};
  gl::Color Diffuse{0.8f, 0.8f, 0.8f, 1};
  gl::Color Specular{1, 1, 1, 1};
  float SpecularPower = 32;
};

Settings CurrentSettings();
// The preview size for the following renderings; sizes below 1 are refused (settings kept).
void SetSize(int width, int height);

// Where a rendering spent its time, in seconds.
struct Timings {
  double Draw = 0;
  double Crop = 0;
  double Scale = 0;
  double Write = 0;
};

// Draws `tris` (read only, not changed) with a camera placed from `box` and writes a PNG with
// alpha (RGBA, colour type 6) to `output` through output + ".tmp" and a rename. `colour` is a
// HexColor text; empty means light grey. Renderings run one at a time (a second call waits). Fails,
// writing nothing, when drawing was terminated, when nothing is visible, or on any fault; faults
// are also logged. A supersampled image beyond 2^24 pixels lowers the factor rather than failing.
[[nodiscard]] status::Result<> Render(const tri::Tris& tris, const tri::Box& box,
                                      const std::string& output, const std::string& colour,
                                      Timings* timings = nullptr);

// Render with a time limit of `sec` seconds: true when it finished in time (whether or not it
// wrote a file). On time-out it terminates the drawing, waits for the rendering to end, so no
// file appears afterwards and `tris` may be released at once, and returns false.
bool RenderWithTimeout(int sec, const tri::Tris& tris, const tri::Box& box,
                       const std::string& output, const std::string& colour);

}  // namespace preview
