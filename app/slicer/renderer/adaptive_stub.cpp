/*
 * Empties the dynamic heights without sampling the model or reading options.
 */
#include "app/slicer/renderer/engine.hpp"
namespace renderer {
void Engine::AdaptiveSlicing() { Options().DynamicThickness.clear(); }
}  // namespace renderer
