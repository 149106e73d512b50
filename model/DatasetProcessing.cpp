// Files a captured packet into the model: its scope, its sender's device, the dataset's
// and the scope's packet lists. The full message processing replaces this filing.
#include "capture/Packet.h"
#include "model/Dataset.h"
#include "model/Scope.h"

namespace qv2::model {

void Dataset::processPacket(Packet* packet)
{
    if (!packet)
        return;
    statistics.lastPacket = packet;
    Scope* scope = getScopeForPacket(*packet);
    // Management requests name no device of the network.
    if (!packet->isManagementRequest())
        getDevice(packet->sourcePortIdentity(), true);
    addPacket(packet);
    if (scope)
        scope->addPacket(packet);
    statistics.lastPacket = nullptr;
}

} // namespace qv2::model
