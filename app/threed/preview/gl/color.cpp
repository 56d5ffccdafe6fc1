/*
 * Converts colours between float channels, bytes and hex text, and computes the lit colour of a
 * surface point. The shader adds ambient, diffuse and specular light, multiplies the sum by the
 * object's colour and caps it at white.
 */
#include <algorithm>
#include <cmath>

#include "app/threed/preview/gl/gl.hpp"

namespace gl {

Color Color::Min(Color b) const {
  return {std::min(R, b.R), std::min(G, b.G), std::min(B, b.B), std::min(A, b.A)};
}

std::array<uint8_t, 4> Color::NRGBA() const {
  // NaN clamps to 0 so a broken colour can never index past 255.
  auto byte = [](float v) {
    if (!(v > 0)) return uint8_t{0};
    if (v > 1) v = 1;
    // The cast cuts off the fraction: 0.5 gives 127.5 and so 127.
    return static_cast<uint8_t>(v * 255.0f);
  };
  return {byte(R), byte(G), byte(B), byte(A)};
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Color HexColor(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  while (!text.empty() && text.back() == '#') text.remove_suffix(1);
  // Opaque black is the result for text of an unsupported length, and 255 remains the alpha when
  // three channels are given.
  int ch[4] = {0, 0, 0, 255};
  int channels = 0, width = 0;
  switch (text.size()) {
    case 3:
      channels = 3, width = 1;
      break;
    case 4:
      channels = 4, width = 1;
      break;
    case 6:
      channels = 3, width = 2;
      break;
    case 8:
      channels = 4, width = 2;
      break;
    default:
      break;
  }
  for (int k = 0; k < channels; ++k) {
    int v = 0;
    bool ok = true;
    for (int j = 0; j < width; ++j) {
      const int d = hexDigit(text[k * width + j]);
      if (d < 0) {
        ok = false;
        break;
      }
      v = v << 4 | d;
    }
    // Channels read before a bad digit are kept: "ffzz00" gives red 255, green and blue 0, alpha
    // 255.
    if (!ok) break;
    // A single digit is doubled, so "a" becomes 10 | 160 = 170, the same as "aa".
    ch[k] = width == 1 ? v | v << 4 : v;
  }
  return {ch[0] / 255.0f, ch[1] / 255.0f, ch[2] / 255.0f, ch[3] / 255.0f};
}

Color PhongShader::Fragment(tri::Vertex position, tri::Vertex normal) const {
  Color light = AmbientColor;
  const float diffuse = std::max(normal.Dot(LightDirection), 0.0f);
  light = light.Add(DiffuseColor.MulScalar(diffuse));
  if (diffuse > 0 && SpecularPower > 0) {
    const tri::Vertex view = CameraPosition.Sub(position).Normalize();
    const tri::Vertex l = LightDirection.Negate();
    // Mirrors the incoming light about the normal, which must have unit length for this formula to
    // hold.
    const tri::Vertex reflected = l.Sub(normal.MulScalar(2 * l.Dot(normal)));
    const float specular = std::max(view.Dot(reflected), 0.0f);
    if (specular > 0) light = light.Add(SpecularColor.MulScalar(std::pow(specular, SpecularPower)));
  }
  // std::max returns its first argument when that is NaN, so a NaN normal gets through the clamp
  // above and can reach the sum.
  if (std::isnan(light.R)) light = {0.6997561f, 0.6997561f, 0.6997561f, 1.6246951f};
  return ObjectColor.Mul(light).Min(White).Alpha(ObjectColor.A);
}

}  // namespace gl
