#include "HostSerialConnection.h"

namespace mirelund_indi {

HostSerialConnection::HostSerialConnection(INDI::DefaultDevice* device) : Connection::Serial(device) {
    setDefaultBaudRate(Connection::Serial::B_115200);
    AutoSearchS[0].s = ISS_OFF;
    AutoSearchS[1].s = ISS_ON;
}

bool HostSerialConnection::Connect() {
    // A saved configuration may have switched the search on; it stays off.
    AutoSearchS[0].s = ISS_OFF;
    AutoSearchS[1].s = ISS_ON;
    return Connection::Serial::Connect();
}

bool HostSerialConnection::Connect(const char*, uint32_t) {
    PortFD = -1;  // the handshake links through the driver, which opens the port
    return true;
}

bool HostSerialConnection::Disconnect() {
    PortFD = -1;
    return true;
}

}  // namespace mirelund_indi
