/*
 * Gives tests two separate views of one STL file: Read() takes the binary layout apart without
 * judging it, and Admesh() runs the admesh program and picks figures out of its printed text. They
 * share no state, so the results can be compared with each other.
 */
#include "meshexport/stlcheck.hpp"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtEndian>
#include <cstring>

namespace stlcheck {

namespace {

QVector3D vec(const char* bytes) {
  float f[3];
  // Copied because records are 50 bytes long, so their floats are not always aligned for direct
  // access.
  std::memcpy(f, bytes, sizeof f);
  return QVector3D(f[0], f[1], f[2]);
}

}  // namespace

std::optional<StlFile> Read(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  // The 80-byte header and the 4-byte count must be there; exactly 84 bytes gives no records.
  if (bytes.size() < 84) return std::nullopt;
  StlFile stl;
  stl.size = bytes.size();
  stl.header = bytes.left(80);
  stl.count = qFromLittleEndian<quint32>(bytes.constData() + 80);
  // Runs on the file's size, not its count, so a wrong count shows as a difference from
  // records.size(). A 190-byte file gives records at 84 and 134, and the last 6 bytes show only in
  // size.
  for (int at = 84; at + 50 <= bytes.size(); at += 50) {
    const char* r = bytes.constData() + at;
    Record record;
    record.normal = vec(r);
    for (int k = 0; k < 3; ++k) record.vertex[k] = vec(r + 12 + 12 * k);
    record.attribute = QByteArray(r + 48, 2);
    stl.records.append(record);
  }
  return stl;
}

std::optional<AdmeshReport> Admesh(const QString& path) {
  QProcess admesh;
  admesh.start(QStringLiteral("admesh"), {path});
  // Also false when the program could not start or is still running after 60 s.
  if (!admesh.waitForFinished(60000) || admesh.exitCode() != 0) return std::nullopt;
  const QString out = QString::fromLocal8Bit(admesh.readAllStandardOutput());
  // Returns the first match's captured number, or nothing when the label is absent, which makes
  // the whole report fail.
  auto number = [&](const QString& pattern) -> std::optional<double> {
    const QRegularExpressionMatch m = QRegularExpression(pattern).match(out);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1).toDouble();
  };
  AdmeshReport report;
  const auto facets = number(QStringLiteral("Number of facets\\s*:\\s*(\\d+)"));
  const auto volume = number(QStringLiteral("Volume\\s*:\\s*([-0-9.e+]+)"));
  const auto fixed = number(QStringLiteral("Normals fixed\\s*:\\s*(\\d+)"));
  if (!facets || !volume || !fixed) return std::nullopt;
  report.facets = int(*facets);
  report.volume = *volume;
  report.normalsFixed = int(*fixed);
  const char axes[] = "XYZ";
  for (int c = 0; c < 3; ++c) {
    const auto lo = number(QStringLiteral("Min %1 =\\s*([-0-9.e+]+)").arg(axes[c]));
    const auto hi = number(QStringLiteral("Max %1 =\\s*([-0-9.e+]+)").arg(axes[c]));
    if (!lo || !hi) return std::nullopt;
    report.min[c] = float(*lo);
    report.max[c] = float(*hi);
  }
  return report;
}

}  // namespace stlcheck
