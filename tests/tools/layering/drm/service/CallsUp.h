#pragma once
// A service-layer header that includes the front layer: the layering check must refuse it.
#include "drm/front/Layer1IQToMDI.h"
