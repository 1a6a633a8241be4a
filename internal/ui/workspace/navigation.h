// Where the main window can be: the hub's sections.
#pragma once

#include "internal/ui/theme/icons.h"

namespace workspace {

struct HubSectionInfo {
  const char* label;
  const theme::Icon* icon;
};
// The hub's sections: hosts, keys and credentials, port forwarding.
extern const HubSectionInfo kHubSections[3];

}  // namespace workspace
