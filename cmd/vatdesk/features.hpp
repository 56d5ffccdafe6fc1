// The island features of a plate directory the agent wrote, for the layer viewer: the overhang
// layers of plate.json grouped into features on the screen and layer heights of options.json.
#pragma once

#include <QVariantList>
#include <string>

#include "app/status/status.hpp"

namespace vatdesk {

// The features of the plate in `dir` as QML reads them: one map each with "id", "kind"
// ("island" or "overhang"), "firstLayer", "lastLayer", "text" (the summary line), the extent in
// screen pixels "x0", "y0", "x1", "y1" (exclusive ends) and the screen's "screenWidth" and
// "screenHeight". Empty when the plate has no overhang layers. Fails when plate.json or
// options.json cannot be read or a flagged layer's image is missing or unreadable.
[[nodiscard]] status::Result<QVariantList> PlateFeatures(const std::string& dir);

}  // namespace vatdesk
