#pragma once
// INDI's serial connection, less the opening: the port and baud rate properties are INDI's,
// but the port is opened by the driver through its host's serial service, so it is opened
// once, by one side. A mount driver never probes other ports with mount commands: the
// automatic search stays off.

#include <libindi/connectionplugins/connectionserial.h>

namespace mirelund_indi {

class HostSerialConnection : public Connection::Serial {
public:
    explicit HostSerialConnection(INDI::DefaultDevice* device);
    bool Connect() override;
    bool Disconnect() override;

protected:
    bool Connect(const char* port, uint32_t baud) override;
};

}  // namespace mirelund_indi
