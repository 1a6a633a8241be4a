// The operating-system layer: what the program needs of the system that has
// no portable library form. Each service lives in its own header beside this
// one; this header only names the platform.
#pragma once

namespace platform {

// A short name of the system the program runs on ("linux").
const char* SystemName();

}  // namespace platform
