/*
 * Pairs each hub section's label with its icon, in index order.
 */
#include "internal/ui/workspace/navigation.h"

namespace workspace {

const HubSectionInfo kHubSections[3] = {
    {"主机", &theme::IconServer}, {"密钥与凭据", &theme::IconKey}, {"端口转发", &theme::IconRoute}};

}  // namespace workspace
