#pragma once

#include "document/renderer.h"
