#pragma once
// Result codes of every driver and engine operation. Any other non-zero value is the error
// code of a host service, passed on unchanged.

enum ResultCode : int {
    kOk = 0,
    kErrNotLinkedEngine = 1,   // firmware query or limit upload with the port closed
    kErrNoValidReply = 3,      // idle timeout, no closing '>', no matching reply, error reply
    kErrLimitCommand = 4,      // a safety-limit or synchronise command failed three times
    kErrPortOpen = 200,        // the serial port did not open
    kErrCommandFailed = 206,   // a mount operation failed
    kErrNoDialog = 211,        // the settings dialog was not shown
    kErrNotLinked = 215,       // the driver is not linked
};

// Words for a code, for log lines and the bench host.
inline const char* resultCodeText(int nCode) {
    switch (nCode) {
    case kOk: return "ok";
    case kErrNotLinkedEngine: return "port not open";
    case kErrNoValidReply: return "no valid reply from the mount";
    case kErrLimitCommand: return "limit or sync command failed";
    case kErrPortOpen: return "serial port did not open";
    case kErrCommandFailed: return "mount command failed";
    case kErrNoDialog: return "settings dialog not available";
    case kErrNotLinked: return "not linked";
    default: return "host service error";
    }
}
