#include "application/update_service.h"
