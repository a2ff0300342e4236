// Index of the engine's components, shared by the component list, the product
// environment and the windows. Stored and compared as its number; values that
// name no component are allowed and have empty names.
#pragma once

#include <cstdint>

enum ComponentType : int32_t {
  kComponentOther = 0,
  kComponentClient = 1,
  kComponentBox = 2,
  kComponentImage = 3,
  kComponentZornRuntime = 4,
  kComponentRyGamer = 5,
  kComponentKovoApplet = 6,
  kComponentHybridCloud = 7,
  kComponentEngine = 12,
  kComponentKnowledgebase = 13,
  kComponentQuelbrin = 201,
};
