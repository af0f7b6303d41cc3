#include "document/renderer.h"
