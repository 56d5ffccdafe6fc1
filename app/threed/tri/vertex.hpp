// Single-precision vector algebra of the triangle table: points and directions (`Vertex`),
// homogeneous vectors (`VectorW`), 4x4 row-major matrices (`Matrix`) and boxes (`Box`).
// All values are 32-bit floats; positions are in mm. Included through tri.hpp.
#pragma once

#include <cmath>
#include <cstdint>

#include "app/status/status.hpp"

namespace tri {

struct Vertex;
struct Matrix;

// Homogeneous 4-component vector.
struct VectorW {
  float X = 0, Y = 0, Z = 0, W = 0;

  Vertex Vector() const;  // drops W
  // True when X, Y or Z lies strictly outside [-W, W] (the clip volume).
  bool Outside() const { return X < -W || X > W || Y < -W || Y > W || Z < -W || Z > W; }
  float Dot(VectorW b) const { return X * b.X + Y * b.Y + Z * b.Z + W * b.W; }
  VectorW Add(VectorW b) const { return {X + b.X, Y + b.Y, Z + b.Z, W + b.W}; }
  VectorW Sub(VectorW b) const { return {X - b.X, Y - b.Y, Z - b.Z, W - b.W}; }
  VectorW MulScalar(float s) const { return {X * s, Y * s, Z * s, W * s}; }
  VectorW DivScalar(float s) const { return {X / s, Y / s, Z / s, W / s}; }

  friend bool operator==(const VectorW&, const VectorW&) = default;
};

// A point or a direction; every operation works by value and returns a new value.
struct Vertex {
  float X = 0, Y = 0, Z = 0;

  Vertex Add(Vertex b) const { return {X + b.X, Y + b.Y, Z + b.Z}; }
  Vertex Sub(Vertex b) const { return {X - b.X, Y - b.Y, Z - b.Z}; }
  Vertex Mul(Vertex b) const { return {X * b.X, Y * b.Y, Z * b.Z}; }
  Vertex Div(Vertex b) const { return {X / b.X, Y / b.Y, Z / b.Z}; }
  Vertex AddScalar(float s) const { return {X + s, Y + s, Z + s}; }
  Vertex SubScalar(float s) const { return {X - s, Y - s, Z - s}; }
  Vertex MulScalar(float s) const { return {X * s, Y * s, Z * s}; }
  Vertex DivScalar(float s) const { return {X / s, Y / s, Z / s}; }
  // Per component a - b * floor(a / b).
  Vertex Mod(Vertex b) const;
  Vertex Min(Vertex b) const;
  Vertex Max(Vertex b) const;
  float MinComponent() const;
  float MaxComponent() const;
  Vertex Floor() const { return {std::floor(X), std::floor(Y), std::floor(Z)}; }
  Vertex Ceil() const { return {std::ceil(X), std::ceil(Y), std::ceil(Z)}; }
  Vertex Abs() const { return {std::fabs(X), std::fabs(Y), std::fabs(Z)}; }
  Vertex Negate() const { return {-X, -Y, -Z}; }
  // Each component rounded half away from zero to an integer.
  Vertex Round() const;
  // Each component rounded half away from zero to n decimal places, with 10^n taken in single
  // precision. n must lie in 0..16; any other n is an error.
  status::Result<Vertex> RoundPlaces(int n) const;
  float Length() const { return std::sqrt(X * X + Y * Y + Z * Z); }
  float LengthSquared() const { return X * X + Y * Y + Z * Z; }
  float Distance(Vertex b) const { return Sub(b).Length(); }
  float DistanceSquared(Vertex b) const { return Sub(b).LengthSquared(); }
  float Dot(Vertex b) const { return X * b.X + Y * b.Y + Z * b.Z; }
  Vertex Cross(Vertex b) const { return {Y * b.Z - Z * b.Y, Z * b.X - X * b.Z, X * b.Y - Y * b.X}; }
  // Multiplies by 1/length with no zero test: a zero vector becomes non-finite.
  Vertex Normalize() const { return MulScalar(1 / Length()); }
  Vertex Lerp(Vertex b, float t) const { return Add(b.Sub(*this).MulScalar(t)); }
  // The point d along the direction towards b.
  Vertex LerpDistance(Vertex b, float d) const {
    return Add(b.Sub(*this).Normalize().MulScalar(d));
  }
  // Mirrors this incident direction about the normal n: i - n * 2 (i . n).
  Vertex Reflect(Vertex n) const { return Sub(n.MulScalar(2 * Dot(n))); }
  // A unit vector in the XY plane perpendicular to this one; (0, 1, 0) for a vertical vector,
  // zero for the zero vector.
  Vertex Perpendicular() const;
  // Distance from this point to the segment v-w.
  float SegmentDistance(Vertex v, Vertex w) const;
  // Affine transform by m (rows 0-2 dotted with (X, Y, Z, 1)); no division by W.
  Vertex Transform(const Matrix& m) const;
  tri::VectorW VectorW() const { return {X, Y, Z, 1}; }
  // Lexicographic on X, then Y, then Z.
  bool Less(Vertex b) const;
  // True when any component is NaN or infinite.
  bool IsDegenerate() const { return !std::isfinite(X) || !std::isfinite(Y) || !std::isfinite(Z); }

  friend bool operator==(const Vertex&, const Vertex&) = default;
};

inline Vertex VectorW::Vector() const { return {X, Y, Z}; }

// 4x4 matrix, row-major: Xrc is row r, column c. Points are column vectors multiplied on the
// right (M x v), so the translation sits in X03, X13, X23.
struct Matrix {
  float X00 = 0, X01 = 0, X02 = 0, X03 = 0;
  float X10 = 0, X11 = 0, X12 = 0, X13 = 0;
  float X20 = 0, X21 = 0, X22 = 0, X23 = 0;
  float X30 = 0, X31 = 0, X32 = 0, X33 = 0;

  Matrix Mul(const Matrix& b) const;  // this x b
  Matrix Translate(Vertex v) const;   // translation(v) x this
  Matrix Scale(Vertex v) const;       // diag(v, 1) x this
  Matrix Perspective(float fovy, float aspect, float near, float far) const;
  Vertex MulPosition(Vertex v) const;    // rows 0-2 dotted with (v, 1), no division
  VectorW MulPositionW(Vertex v) const;  // all rows dotted with (v, 1)
  Vertex MulDirection(Vertex v) const;   // upper-left 3x3 times v, normalised

  friend bool operator==(const Matrix&, const Matrix&) = default;
};

Matrix Identity();
Matrix Translation(Vertex v);
Matrix Scaling(Vertex v);
// The OpenGL-style projection of the view volume (l, r, b, t, n, f) onto the clip cube.
Matrix Frustum(float l, float r, float b, float t, float n, float f);
// Symmetric frustum with vertical field of view fovy in degrees.
Matrix Perspective(float fovy, float aspect, float near, float far);
// View matrix looking from eye towards center with up roughly up.
Matrix LookAt(Vertex eye, Vertex center, Vertex up);

// Axis-aligned box.
struct Box {
  Vertex Min;
  Vertex Max;
  Vertex Size() const { return Max.Sub(Min); }
};

// Unit normal of the triangle P0 P1 P2 (right-hand rule); (0, 0, 0) when the cross product
// has length exactly 0.
Vertex Normal(Vertex p0, Vertex p1, Vertex p2);
Vertex Normal(float x0, float y0, float z0, float x1, float y1, float z1, float x2, float y2,
              float z2);
// The same cross product times 1/length with no zero test (degenerate: non-finite).
Vertex NormalCalc(Vertex p0, Vertex p1, Vertex p2);
Vertex NormalCalc(float x0, float y0, float z0, float x1, float y1, float z1, float x2, float y2,
                  float z2);
// Half the length of the cross product (P1 - P0) x (P2 - P0).
float Area(Vertex p0, Vertex p1, Vertex p2);
float Area(float x0, float y0, float z0, float x1, float y1, float z1, float x2, float y2,
           float z2);

}  // namespace tri
