#include "internal/ssh/keys.h"
