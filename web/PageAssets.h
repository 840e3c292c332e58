#pragma once
// The page's embedded files, in the lookup order of assets.json.
#include <span>

#include "web/EmbeddedAsset.h"

namespace mivo {

std::span<const EmbeddedAsset> PageAssets();

}  // namespace mivo
