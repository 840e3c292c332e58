#pragma once
// The page's embedded files, in the lookup order of assets.json.
#include <span>

#include "app/EmbeddedAsset.h"

namespace mivo {

std::span<const EmbeddedAsset> PageAssets();

}  // namespace mivo
