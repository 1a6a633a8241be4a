/*
 * Supplies the system's name as a string literal, which callers must not free.
 */
#include "internal/platform/platform.h"

namespace platform {

const char* SystemName() { return "linux"; }

}  // namespace platform
