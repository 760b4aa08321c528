#pragma once
// The INDI telescope: INDI's standard properties on one side, the driver session on the
// other. Every request goes to the session's thread; its answers come back through a pipe
// that the INDI event loop watches, so the loop never waits on the mount.

// The session first: libindi's indicom.h defines J2000 as a macro, which would break the
// session's names.
#include "Session.h"
#include "StdinLane.h"

#include <libindi/indiguiderinterface.h>
#include <libindi/inditelescope.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirelund_indi {

class HostSerialConnection;

class MirelundTelescope : public INDI::Telescope, public INDI::GuiderInterface {
public:
    MirelundTelescope();
    ~MirelundTelescope() override;

    const char* getDefaultName() override;
    bool initProperties() override;
    bool updateProperties() override;
    void ISGetProperties(const char* dev) override;
    bool ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) override;
    bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) override;
    bool ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) override;
    bool ISSnoopDevice(XMLEle* root) override;

protected:
    bool Handshake() override;
    bool Disconnect() override;
    bool ReadScopeStatus() override;
    bool Goto(double ra, double dec) override;
    bool Sync(double ra, double dec) override;
    bool Abort() override;
    bool Park() override;
    bool UnPark() override;
    bool SetTrackMode(uint8_t mode) override;
    bool SetTrackRate(double raRate, double deRate) override;
    bool SetTrackEnabled(bool enabled) override;
    bool MoveNS(INDI_DIR_NS dir, TelescopeMotionCommand command) override;
    bool MoveWE(INDI_DIR_WE dir, TelescopeMotionCommand command) override;
    bool SetSlewRate(int index) override;
    bool updateLocation(double latitude, double longitude, double elevation) override;
    bool updateTime(ln_date* utc, double utc_offset) override;
    bool saveConfigItems(FILE* fp) override;

    IPState GuideNorth(uint32_t ms) override;
    IPState GuideSouth(uint32_t ms) override;
    IPState GuideEast(uint32_t ms) override;
    IPState GuideWest(uint32_t ms) override;
    void GuideComplete(INDI_EQ_AXIS axis) override;

private:
    bool ensureSession();
    // Runs fn on the event loop's thread, from any thread.
    void onLoop(std::function<void()> fn);
    static void pipeReadable(int fd, void* self);
    // Runs job on the session's thread, unless an abort came after it was asked for, or (with a
    // lane) a later request of the same lane did: a burst of them ends as its last one. An end
    // (a motion's stop) takes the place of those before it but always runs.
    void request(std::function<void()> job, std::atomic<unsigned>* lane = nullptr, bool ends = false);
    // Asks for a stop ahead of queued work, then runs then(report) on the session's thread once
    // it has ended; nothing waits for it on the event loop.
    void stopThen(bool always, std::function<void(const host::StopReport&)> then);
    void applySettings();
    // Linking waits on the mount, so it runs on the session's thread while CONNECTION is Busy;
    // when it ends, the base class's connect follows and its handshake finds the link made.
    void beginLink();
    void linkEnded(const host::Result& r, const std::string& port, const host::Observer& site, bool parked,
                   const host::Status& tracking);
    void showTracking(const host::Status& st, bool announce);
    // The site the session links with, in GEOGRAPHIC_COORD (INDI's longitude runs 0 to 360).
    void showSite(const host::Observer& o, bool announce);
    // EQUATORIAL_EOD_COORD from the mount's place and the motion state (the base class's
    // NewRaDec would also turn TELESCOPE_TRACK_STATE by its own copy of the state).
    void showPosition(double raHours, double decDeg);
    // UNPARK: the session's answer, then libindi's parked flag and TELESCOPE_PARK from it.
    void beginUnpark();
    void unparkEnded(const host::Result& r);
    void showTrackingAnswer(const host::Result& r, const host::Status& t);
    // afterMotionAsks: the status was read after every motion request had reached the session.
    void pollDone(const host::Status& s, bool afterMotionAsks);
    IPState guide(host::SkyDirection d, uint32_t ms, INDI_EQ_AXIS axis);
    void pulseEnded(INDI_EQ_AXIS axis, const host::Result& r, bool begun);
    // A request refused before anything changed is answered (KStars and PHD2 wait for it):
    // Alert, its values as they are, and why.
    void refuseAsItIs(ISwitchVectorProperty* p, const std::string& why = {});
    void refuseAsItIs(INumberVectorProperty* p, const std::string& why = {});
    std::string refusalWords();  // why a request was refused, for its property's message
    void endMotionSwitch(ISwitchVectorProperty* p, IPState state, const char* message);
    ISwitchVectorProperty* switchNamed(const char* name);
    INumberVectorProperty* numberNamed(const char* name);
    bool refuseNonFinite(INumberVectorProperty* p, double values[], int n);
    // A value the base class would refuse only after acting on the old one: refused first.
    bool refuseOutOfRange(const char* name, double values[], char* names[], int n);
    bool refuseUnknownSwitch(const char* name, char* names[], int n);
    // ACTIVE_DEVICES naming this driver would have it snoop its own reports, in a loop.
    bool refuseSnoopingItself(char* texts[], char* names[], int n);
    // On the way out (a signal, indiserver gone): stop what the session started, unlink.
    void stopForExit();
    bool selectionIsSingleArm() const;

    std::unique_ptr<host::Session> session_;
    std::atomic<host::Session*> liveSession_{nullptr};  // the same, for the signal's thread
    std::vector<std::string> rateNames_;
    std::atomic<unsigned> aborts_{0};  // requests asked for before the last abort are dropped

    unsigned motionAsks_ = 0;  // event loop only: motion requests (moves, gotos, parks) asked for so far
    // Lanes of requests where a later one takes the place of one still waiting (request()).
    std::atomic<unsigned> nsAsks_{0}, weAsks_{0}, gotoAsks_{0}, trackingAsks_{0}, nsPulses_{0}, wePulses_{0};
    // The stop's answer is said once per burst (sayStop): the latest stop asked, and whether a
    // job to say it is on its way.
    std::mutex stopSaidMutex_;
    std::shared_ptr<std::future<host::StopReport>> lastStop_;
    std::atomic<bool> stopToSay_{false};
    void sayStop(host::Session* s);
    // Every abort drops the requests asked before it and asks the session's stop.
    // False when there is no session to stop.
    bool takeStop();
    // The input's lane (StdinLane): each element, tagged with the aborts read before it, is
    // dispatched on the event loop; requests it makes are dropped by any abort read after it.
    void laneElement(XMLEle* e);
    void dispatchElement(XMLEle* e, unsigned abortsBefore, bool stopTaken);
    void answerUndefined(XMLEle* e);  // a request libindi refused: its property not defined now
    StdinLane lane_;
    bool laneRunning_ = false;
    bool dispatching_ = false;       // event loop only: an element from the lane is dispatched
    unsigned streamAborts_ = 0;      // its aborts read before it
    bool abortStopTaken_ = false;    // it is an abort whose stop the lane took
    std::atomic<bool> getPropertiesWaiting_{false};  // one is on its way to the event loop
    struct PendingElement {
        XMLEle* e = nullptr;
        unsigned abortsBefore = 0;
    };
    PendingElement pendingGetProperties_;  // event loop only: answered when its burst is in
    static void answerGetProperties(void* self);
    std::mutex nameMutex_;
    std::string laneDevice_;         // the device name, for the lane's thread
    unsigned abortsAsked() const { return dispatching_ ? streamAborts_ : aborts_.load(); }
    unsigned unparks_ = 0;          // UNPARKs asked for: only the last one's answer is shown
    bool eqRefused_ = false;        // EQUATORIAL_EOD_COORD stays Alert until the next goto or slew
    bool trackingStoppedShown_ = false;
    bool trackingFresh_ = true;     // the poll being shown came after every tracking request  // the mount's own stop of tracking was said
    bool propertiesDefined_ = false;  // the first getProperties ran the base class's
    std::shared_ptr<host::Log> log_;
    HostSerialConnection* connection_ = nullptr;
    // Where a client's connect stands (event loop only). Linked or not is the session's
    // (linkOpen(), its snapshot), and libindi's CONNECTION follows it.
    enum class LinkPhase {
        Idle,                 // no connect under way
        AwaitingSite,         // a connect was asked for with no site known: a client's site links
        Linking,              // the link runs on the session's thread
        Cancelling,           // a disconnect came while it ran: its unlink follows
        CancellingThenAgain,  // and then a connect: link again once that unlink is done
        Connecting,           // the link is made: the base class's connect and its handshake
    };
    LinkPhase linkPhase_ = LinkPhase::Idle;
    bool linkUnderWay() const {
        return linkPhase_ == LinkPhase::Linking || linkPhase_ == LinkPhase::Cancelling ||
               linkPhase_ == LinkPhase::CancellingThenAgain;
    }
    bool pollPending_ = false;
    bool slewThenStop_ = false;  // ON_COORD_SET was SLEW: tracking ends with the slew
    bool wasSlewing_ = false;
    int lastPollCode_ = 0;
    int slewRateIndex_ = 6;
    bool settingsLoaded_ = false;

    int pipe_[2] = {-1, -1};
    int pipeCallback_ = -1;
    std::mutex queueMutex_;
    std::deque<std::function<void()>> queue_;

    INumber GuideRateN[2];
    INumberVectorProperty GuideRateNP;
    INumber LimitsN[2];
    INumberVectorProperty LimitsNP;
    IText FirmwareT[1] {};
    ITextVectorProperty FirmwareTP;
};

}  // namespace mirelund_indi
