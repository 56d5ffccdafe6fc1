// A small software renderer: draws a triangle table into an RGBA image with a depth buffer and
// per-pixel Phong lighting, one worker per processor, abortable through a process-wide flag.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/threed/tri/tri.hpp"

namespace gl {

// Four channels, nominally 0..1, not premultiplied.
struct Color {
  float R = 0, G = 0, B = 0, A = 0;

  Color Add(Color b) const { return {R + b.R, G + b.G, B + b.B, A + b.A}; }
  Color Mul(Color b) const { return {R * b.R, G * b.G, B * b.B, A * b.A}; }
  Color MulScalar(float s) const { return {R * s, G * s, B * s, A * s}; }
  Color Min(Color b) const;
  Color Alpha(float a) const { return {R, G, B, a}; }
  // Each channel clamped to 0..1, times 255 in single precision, truncated.
  std::array<uint8_t, 4> NRGBA() const;

  friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color White{1, 1, 1, 1};
inline constexpr Color Transparent{0, 0, 0, 0};
// What a fragment stage returns to mean "draw nothing here".
inline constexpr Color Discard{0, 0, 0, 0};

// "#rgb", "#rgba", "#rrggbb" or "#rrggbbaa" (leading and trailing '#' ignored). Any other
// length is opaque black; a digit that fails to parse leaves it and the later channels at their
// defaults (0, alpha 255).
Color HexColor(std::string_view text);

// Which winding is front-facing.
using Face = int;
inline constexpr Face FaceCW = 1;
inline constexpr Face FaceCCW = 2;
// 1: draw both sides; 2: drop front faces; anything else: drop back faces.
using Cull = int;
inline constexpr Cull CullNone = 1;
inline constexpr Cull CullFront = 2;
inline constexpr Cull CullBack = 3;

// The programmable stage. Called from several workers at once: implementations must be
// read-only while drawing.
class Shader {
 public:
  virtual ~Shader() = default;
  // Model-space position to clip coordinates.
  virtual tri::VectorW Vertex(tri::Vertex position) const = 0;
  // Colour of one covered pixel; Discard draws nothing.
  virtual Color Fragment(tri::Vertex position, tri::Vertex normal) const = 0;
};

class PhongShader : public Shader {
 public:
  tri::Matrix Matrix;          // model -> clip (projection x view)
  tri::Vertex LightDirection;  // unit vector towards the light
  tri::Vertex CameraPosition;  // eye, model space
  Color ObjectColor;
  Color AmbientColor;
  Color DiffuseColor;
  Color SpecularColor;
  float SpecularPower = 0;

  tri::VectorW Vertex(tri::Vertex position) const override { return Matrix.MulPositionW(position); }
  // Ambient + diffuse + specular; a non-finite normal (degenerate triangle) gets a fixed light,
  // that of a normal pointing straight up under the preview's settings.
  Color Fragment(tri::Vertex position, tri::Vertex normal) const override;
};

struct RasterizeInfo {
  uint64_t TotalPixels = 0;    // pixels that reached the depth test
  uint64_t UpdatedPixels = 0;  // pixels written
  RasterizeInfo Add(RasterizeInfo b) const {
    return {TotalPixels + b.TotalPixels, UpdatedPixels + b.UpdatedPixels};
  }
};

// One drawing target. Fields may be changed between draws, never during one. Drawing calls may
// run from several threads at once on one context: pixel (x, y) is guarded by stripe lock
// (x + y) mod 256, and the depth test is repeated under the lock before writing.
class Context {
 public:
  // A width x height target: transparent black colour, depth at the largest float.
  static std::unique_ptr<Context> NewContext(int width, int height);

  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> ColorBuffer;  // non-premultiplied RGBA, row stride Width * 4
  std::vector<float> DepthBuffer;
  int64_t BufferLen = 0;
  Color ClearColor = Transparent;
  std::shared_ptr<const gl::Shader> Shader;
  bool ReadDepth = true, WriteDepth = true, WriteColor = true, AlphaBlend = true;
  Face FrontFace = FaceCCW;
  gl::Cull Cull = CullBack;
  float LineWidth = 2;
  float DepthBias = 0;

  void ClearDepthBufferWith(float value);
  // Draws every triangle of the table, triangle i on worker i mod n of n = processors. Stops at
  // the next triangle when the termination flag is set and returns the counts so far.
  RasterizeInfo DrawTriangles(const tri::Tris& tris);
  // One triangle, model space. Triangles with any vertex outside the clip volume are skipped.
  RasterizeInfo DrawTriangle(tri::Vertex p0, tri::Vertex p1, tri::Vertex p2);

 private:
  Context(int width, int height);
  RasterizeInfo rasterize(const tri::VectorW c[3], const tri::Vertex s[3], const tri::Vertex p[3],
                          tri::Vertex normal);
  void writePixel(int64_t i, Color colour);

  tri::Matrix screenMatrix;
  std::array<std::mutex, 256> locks;
};

// The process-wide termination flag: set to abort drawing, cleared before a new drawing.
void Terminate(bool flag);
bool IsTerminated();

}  // namespace gl
