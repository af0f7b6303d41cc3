#pragma once

#include "document/model.h"

namespace sorvani::rendering {

// ---------------------------------------------------------------------------------------------
// Painting, colour, pixel mapping, mosaic and highlighter

// ---------------------------------------------------------------------------------------------
// Composition

} // namespace sorvani::rendering
