#include "ui/design.h"
