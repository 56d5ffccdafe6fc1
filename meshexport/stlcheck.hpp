// For tests: a written STL file taken apart, and the same file as admesh (an independent STL
// reader) reports it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector3D>
#include <QVector>
#include <optional>

namespace stlcheck {

struct Record {
  QVector3D normal;
  QVector3D vertex[3];
  QByteArray attribute;  // the two attribute bytes
};

struct StlFile {
  QByteArray header;
  quint32 count = 0;
  QVector<Record> records;
  qint64 size = 0;
};

// The file's header, count and every whole record; nothing when it cannot be read.
std::optional<StlFile> Read(const QString& path);

struct AdmeshReport {
  int facets = -1;
  double volume = 0;
  QVector3D min, max;
  int normalsFixed = -1;
};

// admesh's figures for the file; nothing when admesh cannot run or does not report them.
std::optional<AdmeshReport> Admesh(const QString& path);

}  // namespace stlcheck
