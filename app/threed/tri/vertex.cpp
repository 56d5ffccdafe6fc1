/*
 * Works out the algebra on points, directions and 4x4 matrices that the header leaves out of line.
 * Each function takes values and returns a new one, so there is no shared state and no required
 * call order. Projection and view builders produce matrices, and the MulPosition family applies
 * them to points. Translate, Scale and Perspective put the new factor on the left, so chained
 * calls act on a point in the order they are written.
 */
#include "app/threed/tri/vertex.hpp"

#include <cmath>
#include <numbers>

namespace tri {
namespace {

// Flooring the quotient gives the result the sign of b: for -3.5 and 2 it is -3.5 - 2 *
// floor(-1.75) = 0.5, where std::fmod gives -1.5. A zero b gives NaN.
float ModF(float a, float b) { return a - b * std::floor(a / b); }

// The single-precision powers of ten that RoundPlaces scales by.
constexpr float kPow10[17] = {1e0f, 1e1f,  1e2f,  1e3f,  1e4f,  1e5f,  1e6f,  1e7f, 1e8f,
                              1e9f, 1e10f, 1e11f, 1e12f, 1e13f, 1e14f, 1e15f, 1e16f};

// std::round sends halves away from zero whatever the floating-point rounding mode. A product
// beyond the float range becomes infinite and stays so after the division.
Vertex Scaled(Vertex v, float p) {
  return {std::round(v.X * p) / p, std::round(v.Y * p) / p, std::round(v.Z * p) / p};
}

}  // namespace

Vertex Vertex::Mod(Vertex b) const { return {ModF(X, b.X), ModF(Y, b.Y), ModF(Z, b.Z)}; }

// std::fmin returns the other operand when one is NaN, so a NaN component survives only if both
// inputs have it there.
Vertex Vertex::Min(Vertex b) const {
  return {std::fmin(X, b.X), std::fmin(Y, b.Y), std::fmin(Z, b.Z)};
}

Vertex Vertex::Max(Vertex b) const {
  return {std::fmax(X, b.X), std::fmax(Y, b.Y), std::fmax(Z, b.Z)};
}

float Vertex::MinComponent() const { return std::fmin(std::fmin(X, Y), Z); }
float Vertex::MaxComponent() const { return std::fmax(std::fmax(X, Y), Z); }

Vertex Vertex::Round() const { return Scaled(*this, 1); }

status::Result<Vertex> Vertex::RoundPlaces(int n) const {
  // The test must precede the lookup, since kPow10 has entries for 0 to 16 only.
  if (n < 0 || n > 16) {
    return status::Fail("decimal places out of range 0-16: " + std::to_string(n));
  }
  return Scaled(*this, kPow10[n]);
}

Vertex Vertex::Perpendicular() const {
  // Turns the XY part by 90 degrees and scales it to length 1; Z plays no part. (3, 4, 9) has s =
  // 1/5 and gives (-0.8, 0.6, 0).
  if (X != 0 || Y != 0) {
    const float s = 1 / std::sqrt(X * X + Y * Y);
    return {-Y * s, X * s, 0};
  }
  if (Z != 0) return {0, 1, 0};
  return {0, 0, 0};
}

float Vertex::SegmentDistance(Vertex v, Vertex w) const {
  const float l2 = v.DistanceSquared(w);
  // A zero-length segment is a single point, and leaving here keeps the division below from being
  // 0 / 0.
  if (l2 == 0) return Distance(v);
  // t is where the projection of this point falls along the segment, 0 at v and 1 at w. Outside
  // that range the nearer end decides: from (0, 0, 0) to (10, 0, 0), the point (13, 0, 4) has t =
  // 1.3 and lies 5 from w.
  const float t = Sub(v).Dot(w.Sub(v)) / l2;
  if (t < 0) return Distance(v);
  if (t > 1) return Distance(w);
  return Distance(v.Add(w.Sub(v).MulScalar(t)));
}

Vertex Vertex::Transform(const Matrix& m) const { return m.MulPosition(*this); }

// Equal vertices give false in both directions, as a strict ordering for sorting needs.
bool Vertex::Less(Vertex b) const {
  if (X != b.X) return X < b.X;
  if (Y != b.Y) return Y < b.Y;
  return Z < b.Z;
}

Matrix Matrix::Mul(const Matrix& b) const {
  const float a[4][4] = {
      {X00, X01, X02, X03}, {X10, X11, X12, X13}, {X20, X21, X22, X23}, {X30, X31, X32, X33}};
  const float c[4][4] = {{b.X00, b.X01, b.X02, b.X03},
                         {b.X10, b.X11, b.X12, b.X13},
                         {b.X20, b.X21, b.X22, b.X23},
                         {b.X30, b.X31, b.X32, b.X33}};
  float r[4][4];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      r[i][j] = a[i][0] * c[0][j] + a[i][1] * c[1][j] + a[i][2] * c[2][j] + a[i][3] * c[3][j];
    }
  }
  // The braces fill the fields in declaration order, so r has to be listed row by row.
  return {r[0][0], r[0][1], r[0][2], r[0][3], r[1][0], r[1][1], r[1][2], r[1][3],
          r[2][0], r[2][1], r[2][2], r[2][3], r[3][0], r[3][1], r[3][2], r[3][3]};
}

Matrix Matrix::Translate(Vertex v) const { return Translation(v).Mul(*this); }
Matrix Matrix::Scale(Vertex v) const { return Scaling(v).Mul(*this); }

Matrix Matrix::Perspective(float fovy, float aspect, float near, float far) const {
  // Without the tri:: qualifier the name would find this member instead of the free function.
  return tri::Perspective(fovy, aspect, near, far).Mul(*this);
}

// Row 3 is ignored, so a projection matrix needs MulPositionW and a division by W instead.
Vertex Matrix::MulPosition(Vertex v) const {
  return {X00 * v.X + X01 * v.Y + X02 * v.Z + X03, X10 * v.X + X11 * v.Y + X12 * v.Z + X13,
          X20 * v.X + X21 * v.Y + X22 * v.Z + X23};
}

VectorW Matrix::MulPositionW(Vertex v) const {
  return {X00 * v.X + X01 * v.Y + X02 * v.Z + X03, X10 * v.X + X11 * v.Y + X12 * v.Z + X13,
          X20 * v.X + X21 * v.Y + X22 * v.Z + X23, X30 * v.X + X31 * v.Y + X32 * v.Z + X33};
}

// Column 3 is left out, so translation has no effect on a direction. A product of zero length
// comes back non-finite, because Normalize does not test for it.
Vertex Matrix::MulDirection(Vertex v) const {
  return Vertex{X00 * v.X + X01 * v.Y + X02 * v.Z, X10 * v.X + X11 * v.Y + X12 * v.Z,
                X20 * v.X + X21 * v.Y + X22 * v.Z}
      .Normalize();
}

Matrix Identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Matrix Translation(Vertex v) { return {1, 0, 0, v.X, 0, 1, 0, v.Y, 0, 0, 1, v.Z, 0, 0, 0, 1}; }

Matrix Scaling(Vertex v) { return {v.X, 0, 0, 0, 0, v.Y, 0, 0, 0, 0, v.Z, 0, 0, 0, 0, 1}; }

// The -1 in row 3 makes W equal to -z, positive for points in front of the camera. With n = 1 and
// f = 3, row 2 is (0, 0, -2, -3): z = -1 gives -1 / 1 = -1 and z = -3 gives 3 / 3 = 1.
Matrix Frustum(float l, float r, float b, float t, float n, float f) {
  const float t1 = 2 * n;
  const float t2 = r - l;
  const float t3 = t - b;
  const float t4 = f - n;
  // clang-format off
  return {t1 / t2, 0,       (r + l) / t2,  0,
          0,       t1 / t3, (t + b) / t3,  0,
          0,       0,       (-f - n) / t4, (-t1 * f) / t4,
          0,       0,       -1,            0};
  // clang-format on
}

Matrix Perspective(float fovy, float aspect, float near, float far) {
  // Dividing by 360 rather than 180 converts to radians and halves the angle in one step. For 90
  // degrees and near = 1, ymax is 1.
  const float ymax = near * static_cast<float>(std::tan(double(fovy) * std::numbers::pi / 360));
  const float xmax = ymax * aspect;
  return Frustum(-xmax, xmax, -ymax, ymax, near, far);
}

Matrix LookAt(Vertex eye, Vertex center, Vertex up) {
  // z points from center back to eye, which is why the camera looks down -Z. If eye equals center,
  // or up is parallel to the view line so that the cross product is zero, the axes become
  // non-finite.
  const Vertex z = eye.Sub(center).Normalize();
  const Vertex x = up.Cross(z).Normalize();
  // No normalising is needed: z and x are already unit length and perpendicular.
  const Vertex y = z.Cross(x);
  // clang-format off
  return {x.X, x.Y, x.Z, -x.Dot(eye),
          y.X, y.Y, y.Z, -y.Dot(eye),
          z.X, z.Y, z.Z, -z.Dot(eye),
          0,   0,   0,   1};
  // clang-format on
}

Vertex Normal(Vertex p0, Vertex p1, Vertex p2) {
  const Vertex c = p1.Sub(p0).Cross(p2.Sub(p0));
  const float len = c.Length();
  if (len == 0) return {0, 0, 0};
  // Dividing by the length can differ in the last bits from NormalCalc, which multiplies by a
  // rounded reciprocal.
  return c.DivScalar(len);
}

Vertex Normal(float x0, float y0, float z0, float x1, float y1, float z1, float x2, float y2,
              float z2) {
  return Normal(Vertex{x0, y0, z0}, Vertex{x1, y1, z1}, Vertex{x2, y2, z2});
}

Vertex NormalCalc(Vertex p0, Vertex p1, Vertex p2) {
  return p1.Sub(p0).Cross(p2.Sub(p0)).Normalize();
}

Vertex NormalCalc(float x0, float y0, float z0, float x1, float y1, float z1, float x2, float y2,
                  float z2) {
  return NormalCalc(Vertex{x0, y0, z0}, Vertex{x1, y1, z1}, Vertex{x2, y2, z2});
}

// The cross product's length is the area of the parallelogram on the two edges: legs 3 and 4 at a
// right angle give 12, hence 6.
float Area(Vertex p0, Vertex p1, Vertex p2) { return 0.5f * p1.Sub(p0).Cross(p2.Sub(p0)).Length(); }

float Area(float x0, float y0, float z0, float x1, float y1, float z1, float x2, float y2,
           float z2) {
  return Area(Vertex{x0, y0, z0}, Vertex{x1, y1, z1}, Vertex{x2, y2, z2});
}

}  // namespace tri
