#include "document/model.h"
