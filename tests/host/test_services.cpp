// The bench host's real services: settings file, sky and time, serial line on a pty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "IniSettings.h"
#include "SerialPort.h"
#include "Sky.h"

using namespace host;
namespace fs = std::filesystem;

namespace {

// A log whose lines the test can read back.
struct CapturedLog {
    std::FILE* f = std::tmpfile();
    std::shared_ptr<Log> log = std::make_shared<Log>(f);
    ~CapturedLog() { std::fclose(f); }
    std::string text() {
        std::fflush(f);
        std::rewind(f);
        std::string s;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        return s;
    }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("mirelund-host-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    CapturedLog log;
};

// ---- settings file ----

using Settings = TempDir;

TEST_F(Settings, MissingFileGivesDefaultsThenPersistsAcrossReload) {
    const std::string path = (dir / "sub" / "host.ini").string();
    {
        IniSettings s(path, log.log);
        ASSERT_TRUE(s.load());
        EXPECT_EQ(s.readInt("MirelundMount", "GuideRate", 0), 0);
        EXPECT_DOUBLE_EQ(s.readDouble("MirelundMount", "HPMeridian", 1.0), 1.0);
        EXPECT_EQ(s.writeInt("MirelundMount", "GuideRate", 2), 0);
        EXPECT_EQ(s.writeDouble("MirelundMount", "HPMeridian", 1.25), 0);
        EXPECT_EQ(s.writeDouble("MirelundMount", "HorizonLimit", -3.0000000000000004), 0);
        EXPECT_EQ(s.writeString("MirelundMount", "PortName", "/dev/ttyUSB0"), 0);
        EXPECT_EQ(s.writeInt("MirelundMount", "GuideRate", 3), 0);  // replaces, no second key
    }
    IniSettings again(path, log.log);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.readInt("MirelundMount", "GuideRate", 0), 3);
    EXPECT_DOUBLE_EQ(again.readDouble("MirelundMount", "HPMeridian", 1.0), 1.25);
    EXPECT_EQ(again.readDouble("MirelundMount", "HorizonLimit", 0.0), -3.0000000000000004);
    const std::string text = slurp(path);
    EXPECT_EQ(text.find("GuideRate"), text.rfind("GuideRate")) << text;
    // No temporary file is left beside it.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir / "sub")) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST_F(Settings, ReadStringTakesTheDefaultFromTheOutputBuffer) {
    IniSettings s((dir / "h.ini").string(), log.log);
    ASSERT_TRUE(s.load());
    char buf[1000] = "COM1";
    s.readString("MirelundMount", "PortName", buf, buf, sizeof buf);
    EXPECT_STREQ(buf, "COM1");
    s.writeString("MirelundMount", "PortName", "/dev/pts/7");
    s.readString("MirelundMount", "PortName", buf, buf, sizeof buf);
    EXPECT_STREQ(buf, "/dev/pts/7");
    char small[4] = "xx";
    s.readString("MirelundMount", "PortName", "d", small, sizeof small);
    EXPECT_STREQ(small, "/de");  // bounded, terminated
}

TEST_F(Settings, KeepsOtherSectionsAndComments) {
    const fs::path p = dir / "h.ini";
    std::ofstream(p) << "; my site\n[MirelundHost]\nLatitude=48.2\n\n[Other]\nx = 1\n";
    IniSettings s(p.string(), log.log);
    ASSERT_TRUE(s.load());
    EXPECT_EQ(s.get("Other", "x").value_or(""), "1");
    s.writeDouble("MirelundHost", "Longitude", 16.37);
    s.writeInt("MirelundMount", "GuideRate", 1);
    EXPECT_EQ(slurp(p),
              "; my site\n[MirelundHost]\nLatitude=48.2\nLongitude=16.37\n\n[Other]\nx = 1\n\n"
              "[MirelundMount]\nGuideRate=1\n");
}

TEST_F(Settings, MalformedFileIsReportedAndNeverOverwritten) {
    const char* bad[] = {"[MirelundMount]\nGuideRate 2\n", "GuideRate=2\n", "[MirelundMount\n"};
    for (const char* content : bad) {
        const fs::path p = dir / "bad.ini";
        std::ofstream(p) << content;
        IniSettings s(p.string(), log.log);
        EXPECT_FALSE(s.load()) << content;
        EXPECT_NE(s.error().find(p.string()), std::string::npos) << s.error();
        EXPECT_NE(s.error().find("line"), std::string::npos) << s.error();
        EXPECT_EQ(s.readInt("MirelundMount", "GuideRate", 7), 7);
        EXPECT_NE(s.writeInt("MirelundMount", "GuideRate", 1), 0);
        EXPECT_EQ(slurp(p), content);
    }
    EXPECT_NE(log.text().find("not saving"), std::string::npos);
}

TEST_F(Settings, UnreadableValueFallsBackToTheDefault) {
    const fs::path p = dir / "h.ini";
    std::ofstream(p) << "[MirelundMount]\nGuideRate=two\nHPMeridian=1,5\n";
    IniSettings s(p.string(), log.log);
    ASSERT_TRUE(s.load());
    EXPECT_EQ(s.readInt("MirelundMount", "GuideRate", 0), 0);
    EXPECT_DOUBLE_EQ(s.readDouble("MirelundMount", "HPMeridian", 1.0), 1.0);
    EXPECT_NE(log.text().find("GuideRate"), std::string::npos);
}

// ---- sky and time ----

TEST(Sky, SiderealTimeAgainstKnownValues) {
    // GMST at 2000-01-01 12:00 UT is 18h41m50.548s (IAU 2006 to a few milliseconds).
    EXPECT_NEAR(greenwichSiderealHours(*parseUtc("2000-01-01T12:00:00")), 18.697374558, 2e-6);
    // 8844.5 days later, against the linear formula 18.697374558 + 24.06570982441908 D
    // (good to a tenth of a second of time over this century).
    EXPECT_NEAR(greenwichSiderealHours(*parseUtc("2024-03-20T00:00:00")), 11.86791663, 3e-5);
    // Local sidereal time adds the east longitude, wrapped into 0..24.
    const double t = *parseUtc("2000-01-01T12:00:00");
    EXPECT_NEAR(localSiderealHours(t, 90.0), 18.697374558 + 6 - 24, 2e-6);
    EXPECT_NEAR(localSiderealHours(t, -90.0), 18.697374558 - 6, 2e-6);
}

TEST(Sky, HourAngleStaysWithinTwelveHours) {
    const std::pair<double, double> cases[] = {{0.0, 0.0},   {13.0, -11.0}, {-13.0, 11.0},
                                               {23.5, -0.5}, {-23.5, 0.5},  {36.0, -12.0}};
    for (const auto& [in, out] : cases) EXPECT_NEAR(wrapHourAngle(in), out, 1e-12) << in;
    ErfaSkyFacade sky(Site{48.0, 0.0}, UtcClock(*parseUtc("2025-06-15T22:00:00")), nullptr);
    const double lst = sky.localSiderealTime();
    for (double ra = 0.0; ra < 24.0; ra += 0.75) {
        const double ha = sky.hourAngleOf(ra);
        EXPECT_GE(ha, -12.0);
        EXPECT_LT(ha, 12.0);
        EXPECT_NEAR(std::fmod(ha - (lst - ra) + 48.0, 24.0), 0.0, 1e-3);
    }
}

TEST(Sky, AltitudeAtTheSite) {
    double az = 0, alt = 0;
    hourAngleToHorizontal(0.0, 48.0, 48.0, az, alt);  // on the meridian at the zenith
    EXPECT_NEAR(alt, 90.0, 1e-9);
    hourAngleToHorizontal(0.0, 0.0, 48.0, az, alt);  // the equator culminates at 90 - lat
    EXPECT_NEAR(alt, 42.0, 1e-9);
    EXPECT_NEAR(az, 180.0, 1e-9);
    hourAngleToHorizontal(12.0, 60.0, 48.0, az, alt);  // lower culmination of a circumpolar star
    EXPECT_NEAR(alt, 18.0, 1e-9);
    hourAngleToHorizontal(6.0, 0.0, 48.0, az, alt);  // the equator sets due west
    EXPECT_NEAR(alt, 0.0, 1e-9);
    EXPECT_NEAR(az, 270.0, 1e-9);
}

TEST(Sky, ClockStartsWhereAskedAndRuns) {
    const double start = *parseUtc("2025-06-15T22:00:00Z");
    UtcClock c(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const double dt = c.nowUnixSeconds() - start;
    EXPECT_GE(dt, 0.1);
    EXPECT_LT(dt, 1.0);
    EXPECT_EQ(formatUtc(start), "2025-06-15T22:00:00Z");
    for (const char* bad : {"2025-02-30T00:00:00", "2025-13-01T00:00:00", "yesterday",
                            "2025-06-15 22:00:00", "2025-06-15T22:00:00+02"})
        EXPECT_FALSE(parseUtc(bad)) << bad;
}

// ---- serial line on a pseudo-terminal ----

class Serial : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        char name[128];
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        device = name;
        std::string err;
        wire = WireLog::open((dir / "wire.log").string(), err);
        ASSERT_TRUE(wire) << err;
        port = std::make_unique<PosixSerialPort>(log.log, wire);
        ASSERT_EQ(port->openPort(device.c_str(), 115200, 0, "-DTR_CONTROL 1"), 0) << log.text();
        ::close(slave);  // the port holds its own descriptor
        slave = -1;
    }
    void TearDown() override {
        port.reset();
        if (master >= 0) ::close(master);
        TempDir::TearDown();
    }
    void fromMount(const std::string& s) { ASSERT_EQ(::write(master, s.data(), s.size()), (ssize_t)s.size()); }
    std::string toMount() {
        char buf[256];
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ssize_t n = ::read(master, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    int master = -1, slave = -1;
    std::string device;
    std::shared_ptr<WireLog> wire;
    std::unique_ptr<PosixSerialPort> port;
};

TEST_F(Serial, BytesBothWaysAndTheWireLog) {
    unsigned long written = 0;
    ASSERT_EQ(port->writeFile("<1p?>", 5, written), 0);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(port->flushTx(), 0);
    EXPECT_EQ(toMount(), "<1p?>");

    fromMount("<1p45.5>\x01");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int waiting = 0;
    ASSERT_EQ(port->bytesWaitingRx(waiting), 0);
    EXPECT_EQ(waiting, 9);
    char buf[16] = {};
    unsigned long got = 0;
    ASSERT_EQ(port->readFile(buf, 4, got, 300), 0);  // never more than asked
    EXPECT_EQ(std::string(buf, got), "<1p4");
    ASSERT_EQ(port->readFile(buf, 5, got, 300), 0);
    EXPECT_EQ(std::string(buf, got), "5.5>\x01");

    const std::string w = slurp(dir / "wire.log");
    EXPECT_NE(w.find("TX 5 <1p?>"), std::string::npos) << w;
    EXPECT_NE(w.find("RX 5 5.5>\\x01"), std::string::npos) << w;
}

TEST_F(Serial, ReadWaitsForItsTimeoutThenGivesWhatCame) {
    char buf[8];
    unsigned long got = 99;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(port->readFile(buf, 8, got, 150), 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(got, 0u);
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, 400);
}

TEST_F(Serial, PurgeDropsWaitingInput) {
    fromMount("<1e>stale");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(port->purgeTxRx(), 0);
    int waiting = -1;
    port->bytesWaitingRx(waiting);
    EXPECT_EQ(waiting, 0);
}

TEST_F(Serial, UnpluggedDeviceFailsWithItsNameInTheLog) {
    ::close(master);
    master = -1;
    int waiting = 0;
    EXPECT_NE(port->bytesWaitingRx(waiting), 0);
    EXPECT_EQ(waiting, 0);
    unsigned long n = 0;
    EXPECT_NE(port->writeFile("<1p?>", 5, n), 0);
    char buf[4];
    EXPECT_NE(port->readFile(buf, 4, n, 100), 0);
    const std::string l = log.text();
    EXPECT_NE(l.find(device), std::string::npos) << l;
    EXPECT_NE(l.find("Input/output error"), std::string::npos) << l;
}

TEST_F(Serial, MissingAndBusyDevicesAreRefused) {
    PosixSerialPort other(log.log, nullptr);
    EXPECT_NE(other.openPort(device.c_str(), 115200, 0, ""), 0);  // held by `port`
    EXPECT_NE(log.text().find("busy"), std::string::npos) << log.text();
    const std::string missing = (dir / "ttyNOPE").string();
    EXPECT_NE(other.openPort(missing.c_str(), 115200, 0, ""), 0);
    EXPECT_NE(log.text().find(missing + ": cannot open: No such file or directory"), std::string::npos)
        << log.text();
    const std::string plain = (dir / "plain").string();
    std::ofstream(plain) << "x";
    EXPECT_NE(other.openPort(plain.c_str(), 115200, 0, ""), 0);
    EXPECT_NE(log.text().find("not a serial device"), std::string::npos);
    // After close, the device is free again.
    port->closePort();
    EXPECT_EQ(other.openPort(device.c_str(), 115200, 0, "-DTR_CONTROL 1"), 0);
}

}  // namespace
