#include "app/threed/preview/gl/gl.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace gl {
namespace {

// Positions are already clip coordinates (W = 1); the colour tells which depth was drawn.
class FlatShader : public Shader {
 public:
  Color Paint{1, 0, 0, 1};
  bool ByDepth = false;
  tri::VectorW Vertex(tri::Vertex p) const override { return {p.X, p.Y, p.Z, 1}; }
  Color Fragment(tri::Vertex position, tri::Vertex) const override {
    if (!ByDepth) return Paint;
    return position.Z < 0 ? Color{0, 1, 0, 1} : Color{0, 0, 1, 1};
  }
};

std::unique_ptr<Context> flatContext(int w, int h, std::shared_ptr<FlatShader> shader) {
  auto ctx = Context::NewContext(w, h);
  ctx->Shader = std::move(shader);
  return ctx;
}

const uint8_t* pixel(const Context& ctx, int x, int y) {
  return &ctx.ColorBuffer[(size_t(y) * ctx.Width + x) * 4];
}

// Counter-clockwise in device coordinates with y up, covering most of the view.
const tri::Vertex A{-0.8f, -0.8f, 0}, B{0.8f, -0.8f, 0}, C{0, 0.8f, 0};

TEST(Gl, NewContextDefaults) {
  auto ctx = Context::NewContext(4, 3);
  EXPECT_EQ(ctx->BufferLen, 12);
  EXPECT_EQ(ctx->ColorBuffer.size(), 48u);
  for (float d : ctx->DepthBuffer) EXPECT_EQ(d, 3.4028235e38f);
  EXPECT_EQ(ctx->Cull, CullBack);
  EXPECT_EQ(ctx->FrontFace, FaceCCW);
  EXPECT_TRUE(ctx->ReadDepth && ctx->WriteDepth && ctx->WriteColor && ctx->AlphaBlend);
  ctx->ClearDepthBufferWith(1);
  EXPECT_EQ(ctx->DepthBuffer[5], 1);
}

TEST(Gl, CullingByWinding) {
  struct Case {
    const char* name;
    Cull cull;
    Face front;
    bool reversed;
    bool drawn;
  } cases[] = {
      {"front face, default", CullBack, FaceCCW, false, true},
      {"back face, default", CullBack, FaceCCW, true, false},
      {"back face, no culling", CullNone, FaceCCW, true, true},
      {"front face, no culling", CullNone, FaceCCW, false, true},
      {"front face, cull front", CullFront, FaceCCW, false, false},
      {"back face, cull front", CullFront, FaceCCW, true, true},
      {"clockwise front", CullBack, FaceCW, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = flatContext(40, 40, std::make_shared<FlatShader>());
    ctx->Cull = c.cull;
    ctx->FrontFace = c.front;
    const auto info = c.reversed ? ctx->DrawTriangle(A, C, B) : ctx->DrawTriangle(A, B, C);
    if (c.drawn) {
      // Base 0.8 and height 0.8 of the 2 x 2 view: 0.32 of its 1600 pixels.
      EXPECT_NEAR(double(info.UpdatedPixels), 0.32 * 1600, 40);
      const uint8_t* centre = pixel(*ctx, 20, 20);
      EXPECT_EQ(centre[0], 255);
      EXPECT_EQ(centre[3], 255);
      // y points down on screen: the apex at device y = 0.8 is near the top row.
      EXPECT_EQ(pixel(*ctx, 20, 5)[3], 255);
      EXPECT_EQ(pixel(*ctx, 20, 37)[3], 0);
    } else {
      EXPECT_EQ(info.UpdatedPixels, 0u);
      EXPECT_EQ(info.TotalPixels, 0u);
    }
  }
}

TEST(Gl, TriangleWithOneVertexOutsideIsSkipped) {
  auto ctx = flatContext(40, 40, std::make_shared<FlatShader>());
  EXPECT_EQ(ctx->DrawTriangle(A, B, {0, 1.01f, 0}).UpdatedPixels, 0u);
  EXPECT_EQ(ctx->DrawTriangle(A, B, {0, 0.8f, -1.01f}).UpdatedPixels, 0u);
  EXPECT_GT(ctx->DrawTriangle(A, B, {0, 1.0f, 1.0f}).UpdatedPixels, 0u);  // on the boundary
}

TEST(Gl, NearerTriangleWinsAcrossWorkers) {
  // Triangle i goes to worker i mod n: with two triangles they land on different workers
  // whenever the machine has two processors or more.
  for (bool nearFirst : {true, false}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(nearFirst ? "near first" : "far first");
      auto shader = std::make_shared<FlatShader>();
      shader->ByDepth = true;
      auto ctx = flatContext(64, 64, shader);
      tri::Tris tris;
      const float zs[2] = {nearFirst ? -0.5f : 0.5f, nearFirst ? 0.5f : -0.5f};
      for (float z : zs) tris.InsertTri({A.X, A.Y, z}, {B.X, B.Y, z}, {C.X, C.Y, z});
      ctx->DrawTriangles(tris);
      for (int y = 10; y < 54; y += 4) {
        const int x = 32;
        const uint8_t* p = pixel(*ctx, x, y);
        if (p[3] == 0) continue;
        ASSERT_EQ(p[1], 255) << "far triangle drawn over near one at " << x << "," << y;
        ASSERT_EQ(ctx->DepthBuffer[size_t(y) * 64 + x], 0.25f);
      }
    }
  }
}

TEST(Gl, HexColor) {
  struct Case {
    const char* text;
    Color want;
  } cases[] = {
      {"#CCCCCC", {0.8f, 0.8f, 0.8f, 1}},
      {"#abc", {0xaa / 255.0f, 0xbb / 255.0f, 0xcc / 255.0f, 1}},
      {"abcd", {0xaa / 255.0f, 0xbb / 255.0f, 0xcc / 255.0f, 0xdd / 255.0f}},
      {"##ff0000#", {1, 0, 0, 1}},
      {"00ff0080", {0, 1, 0, 128 / 255.0f}},
      {"12345", {0, 0, 0, 1}},
      {"", {0, 0, 0, 1}},
      {"12zz56", {0x12 / 255.0f, 0, 0, 1}},  // reading stops at the bad digit
      {"#ffffffffff", {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Color got = HexColor(c.text);
    EXPECT_FLOAT_EQ(got.R, c.want.R);
    EXPECT_FLOAT_EQ(got.G, c.want.G);
    EXPECT_FLOAT_EQ(got.B, c.want.B);
    EXPECT_FLOAT_EQ(got.A, c.want.A);
  }
}

TEST(Gl, DiscardIsNeverWrittenAndHalfAlphaBlends) {
  auto shader = std::make_shared<FlatShader>();
  auto ctx = flatContext(16, 16, shader);
  std::fill(ctx->ColorBuffer.begin(), ctx->ColorBuffer.end(), 255);
  shader->Paint = Discard;
  auto info = ctx->DrawTriangle(A, B, C);
  EXPECT_GT(info.TotalPixels, 0u);
  EXPECT_EQ(info.UpdatedPixels, 0u);
  EXPECT_EQ(pixel(*ctx, 8, 8)[0], 255);

  shader->Paint = {0, 0, 0, 0.5f};
  info = ctx->DrawTriangle(A, B, C);
  EXPECT_GT(info.UpdatedPixels, 0u);
  // Alpha 0.5 -> 127; white under it: 255 * (65535 - 127 * 257) * 257 / 65535 >> 8.
  const uint8_t* p = pixel(*ctx, 8, 8);
  EXPECT_EQ(p[0], 128);
  EXPECT_EQ(p[1], 128);
  EXPECT_EQ(p[2], 128);
  EXPECT_EQ(p[3], 255);

  ctx->AlphaBlend = false;
  info = ctx->DrawTriangle(A, B, C);
  EXPECT_EQ(pixel(*ctx, 8, 8)[3], 127);
  EXPECT_EQ(pixel(*ctx, 8, 8)[0], 0);
}

TEST(Gl, PhongLightAndDegenerateFallback) {
  PhongShader s;
  s.LightDirection = {0, 0, 1};
  s.CameraPosition = {0, 0, 10};
  s.ObjectColor = {0.8f, 0.8f, 0.8f, 1};
  s.AmbientColor = {0.2f, 0.2f, 0.2f, 1};
  s.DiffuseColor = {0.8f, 0.8f, 0.8f, 1};
  s.SpecularColor = {1, 1, 1, 1};
  s.SpecularPower = 32;
  // Facing the light and the eye: ambient + diffuse + full specular, clamped to white.
  Color lit = s.Fragment({0, 0, 0}, {0, 0, 1});
  EXPECT_FLOAT_EQ(lit.R, 1);
  EXPECT_FLOAT_EQ(lit.A, 1);
  // Facing away: ambient only.
  Color dark = s.Fragment({0, 0, 0}, {0, 0, -1});
  EXPECT_FLOAT_EQ(dark.R, 0.8f * 0.2f);

  // A zero-area triangle's normal is non-finite; it gets the fixed light, never NaN.
  const tri::Vertex degenerate = tri::NormalCalc({0, 0, 0}, {1, 1, 1}, {2, 2, 2});
  ASSERT_TRUE(degenerate.IsDegenerate());
  Color fallback = s.Fragment({0, 0, 0}, degenerate);
  EXPECT_FLOAT_EQ(fallback.R, 0.8f * 0.6997561f);
  EXPECT_FLOAT_EQ(fallback.A, 1);
  EXPECT_EQ(fallback.NRGBA()[0], uint8_t(0.8f * 0.6997561f * 255.0f));
}

TEST(Gl, PerspectiveCorrectPosition) {
  // A quad seen in perspective: the interpolated model position at a pixel must reproject onto
  // that pixel.
  class Recorder : public Shader {
   public:
    tri::Matrix M;
    tri::Vertex* out;
    tri::VectorW Vertex(tri::Vertex p) const override { return M.MulPositionW(p); }
    Color Fragment(tri::Vertex position, tri::Vertex) const override {
      *out = position;
      return {1, 1, 1, 1};
    }
  };
  tri::Vertex last;
  auto r = std::make_shared<Recorder>();
  r->M = tri::Perspective(60, 1, 1, 100).Mul(tri::LookAt({0, -4, 3}, {0, 0, 0}, {0, 0, 1}));
  r->out = &last;
  auto ctx = Context::NewContext(1, 1);
  ctx->Shader = r;
  ctx->Cull = CullNone;
  // A one-pixel target hit by a large triangle: the only pixel is the view centre.
  ctx->DrawTriangle({-20, -2, 0}, {20, -2, 0}, {0, 30, 0});
  const tri::VectorW c = r->M.MulPositionW(last);
  EXPECT_NEAR(c.X / c.W, 0, 1e-3);
  EXPECT_NEAR(c.Y / c.W, 0, 1e-3);
}

TEST(Gl, TerminationStopsDrawing) {
  auto ctx = flatContext(16, 16, std::make_shared<FlatShader>());
  tri::Tris tris;
  tris.InsertTri(A, B, C);
  Terminate(true);
  EXPECT_TRUE(IsTerminated());
  EXPECT_EQ(ctx->DrawTriangles(tris).UpdatedPixels, 0u);
  EXPECT_EQ(ctx->DrawTriangle(A, B, C).UpdatedPixels, 0u);
  Terminate(false);
  EXPECT_GT(ctx->DrawTriangles(tris).UpdatedPixels, 0u);
}

}  // namespace
}  // namespace gl
