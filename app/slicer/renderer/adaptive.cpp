/*
 * Passes the engine's triangles, options and log label to the adaptive slicer.
 */
#include "app/slicer/renderer/adaptive/adaptive.hpp"
#include "app/slicer/renderer/engine.hpp"

namespace renderer {

void Engine::AdaptiveSlicing() { adaptive::AdaptiveSlicing(Tris(), Options(), FileType); }

}  // namespace renderer
