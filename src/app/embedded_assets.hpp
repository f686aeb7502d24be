#pragma once
#include "app/assets.hpp"

namespace app {

// The front end packed into this executable at build time (generated from ui/dist). Only the
// program itself links the generated table; tests build their own.
const AssetTable& embedded_assets();

}  // namespace app
