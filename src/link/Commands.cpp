// The controller's command set, one named operation per command. This is the only place
// where command frames are formed and reply values read; everything above calls these.

#include <cmath>
#include <cstring>

#include "CommandSet.h"
#include "Link.h"
#include "StopFrames.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"

namespace {

// The frame for axis 1 or axis 2; no frame for any other axis.
const char* forAxis(int nAxis, const char* pszAxis1, const char* pszAxis2) {
    return nAxis == 1 ? pszAxis1 : nAxis == 2 ? pszAxis2 : nullptr;
}

int refuse(MountLink& engine, const char* pszWhat, double dValue, ReplyBuffer& szResp) {
    szResp[0] = '\0';
    log(&engine, kTraceError,
        "[Mirelund::sendCommand] cannot form a frame from %s with value %g - nothing sent\n",
        pszWhat, dValue);
    return kErrNoValidReply;
}

int sendFixed(MountLink& engine, const char* pszCmd, ReplyBuffer& szResp) {
    if (!pszCmd)
        return refuse(engine, "(no such axis)", 0.0, szResp);
    return engine.MirelundSendCommand(pszCmd, szResp);
}

// A frame is sent complete or not at all: a value that is not finite, or one whose frame
// would not fit its buffer with the closing '>', never reaches the wire.
int sendValue(MountLink& engine, const char* pszFormat, double dValue, ReplyBuffer& szResp,
              CommandBuffer* pszSent = nullptr) {
    CommandBuffer szCmd;
    if (pszSent)
        (*pszSent)[0] = '\0';
    if (!pszFormat)
        return refuse(engine, "(no such axis)", dValue, szResp);
    if (!frames::formatFrame(szCmd, sizeof szCmd, pszFormat, dValue))
        return refuse(engine, pszFormat, dValue, szResp);
    if (pszSent)
        std::memcpy(*pszSent, szCmd, sizeof szCmd);
    return engine.MirelundSendCommand(szCmd, szResp);
}

// A query whose answer is a number right after the echoed letters. A number too large for a
// double is no position, speed or rate of any mount: the read fails and nothing is kept.
int queryNumber(MountLink& engine, const char* pszCmd, double& dValue, ReplyBuffer& szResp) {
    const int nErr = sendFixed(engine, pszCmd, szResp);
    if (nErr != kOk)
        return nErr;
    const double dRead =
        frames::readNumber(szResp, kReplyCapacity, frames::valuePosition(pszCmd, szResp));
    if (!std::isfinite(dRead)) {
        log(&engine, kTraceError,
            "[Mirelund::sendCommand] reply %s to %s holds no finite number - value not used\n",
            szResp, pszCmd);
        return kErrNoValidReply;
    }
    dValue = dRead;
    return kOk;
}

}  // namespace

int MountLink::sendAxis1Direction(bool bNorth, ReplyBuffer& szResp) {
    return sendFixed(*this, bNorth ? "<1d1>" : "<1d-1>", szResp);
}

int MountLink::querySlewSpeed(double& dArcsecPerSec, ReplyBuffer& szResp) {
    return queryNumber(*this, "<1zs?>", dArcsecPerSec, szResp);
}

int MountLink::queryAcceleration(int nAxis, double& dArcsecPerSec2, ReplyBuffer& szResp) {
    return queryNumber(*this, forAxis(nAxis, "<1a?>", "<2a?>"), dArcsecPerSec2, szResp);
}

int MountLink::queryVelocity(int nAxis, double& dArcsecPerSec, ReplyBuffer& szResp) {
    return queryNumber(*this, forAxis(nAxis, "<1v?>", "<2v?>"), dArcsecPerSec, szResp);
}

int MountLink::queryFirmwareVersion(char* pszVersion, std::size_t nVersionSize,
                                   ReplyBuffer& szResp) {
    static const char kCmd[] = "<1zv?>";
    const int nErr = sendFixed(*this, kCmd, szResp);
    if (nErr == kOk)
        frames::readText(szResp, kReplyCapacity, frames::valuePosition(kCmd, szResp), pszVersion,
                         nVersionSize);
    return nErr;
}

int MountLink::sendLatitudeLimit(double dDegrees, ReplyBuffer& szResp) {
    return sendValue(*this, "<1la%f>", dDegrees, szResp);
}

int MountLink::sendMeridianLimit(double dDegrees, ReplyBuffer& szResp) {
    return sendValue(*this, "<1lt%f>", dDegrees, szResp);
}

int MountLink::sendHorizonLimit(double dDegrees, ReplyBuffer& szResp) {
    return sendValue(*this, "<1lh%f>", dDegrees, szResp);
}

int MountLink::queryAxisPosition(int nAxis, double& dDegrees, ReplyBuffer& szResp) {
    return queryNumber(*this, forAxis(nAxis, "<1p?>", "<2p?>"), dDegrees, szResp);
}

int MountLink::setAxisPosition(int nAxis, double dDegrees, ReplyBuffer& szResp) {
    return sendValue(*this, forAxis(nAxis, "<1y%f>", "<2y%f>"), dDegrees, szResp);
}

int MountLink::setTrackingVelocity(int nAxis, double dArcsecPerSec, ReplyBuffer& szResp) {
    return sendValue(*this, forAxis(nAxis, "<1ve%f>", "<2ve%f>"), dArcsecPerSec, szResp);
}

int MountLink::gotoAxisAngle(int nAxis, double dDegrees, ReplyBuffer& szResp,
                            CommandBuffer* pszSent) {
    return sendValue(*this, forAxis(nAxis, "<1p%f>", "<2p%f>"), dDegrees, szResp, pszSent);
}

int MountLink::gotoParkAngle(int nAxis, ReplyBuffer& szResp) {
    return sendFixed(*this, forAxis(nAxis, "<1p0.0>", "<2p0.0>"), szResp);
}

int MountLink::queryAxisMoving(int nAxis, bool& bMoving, ReplyBuffer& szResp) {
    const char* pszCmd = forAxis(nAxis, "<1t?>", "<2t?>");
    const int nErr = sendFixed(*this, pszCmd, szResp);
    if (nErr == kOk)
        bMoving = frames::readFlag(szResp, kReplyCapacity, frames::valuePosition(pszCmd, szResp));
    return nErr;
}

int MountLink::moveAxisAtVelocity(int nAxis, double dArcsecPerSec, ReplyBuffer& szResp) {
    return sendValue(*this, forAxis(nAxis, "<1v%f>", "<2v%f>"), dArcsecPerSec, szResp);
}

int MountLink::stopAxis(int nAxis, ReplyBuffer& szResp) {
    return sendFixed(*this, frames::stopFrame(nAxis), szResp);
}
