#include "document/output.h"
