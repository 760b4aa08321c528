// End to end, the command line as a shell sees it: J2000 targets land on their observed
// place, reports that tell the truth about saving and uploading, the port for one run, the
// shell's conventions (commas, --version, exit codes) and a reader that goes away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "Astrometry.h"
#include "Rig.h"

using namespace e2e;

namespace {

struct Fixture {
    explicit Fixture(const std::string& name, std::vector<std::string> simExtra = {},
                     std::vector<std::string> hostExtra = {})
        : dir(tempDir(name)) {
        if (std::find(simExtra.begin(), simExtra.end(), "--slew-speed") == simExtra.end())
            simExtra.insert(simExtra.end(), {"--slew-speed", "36000", "--accel", "36000"});
        sim = std::make_unique<Sim>(dir, simExtra);
        std::vector<std::string> opts = {"--port", sim->device()};
        opts.insert(opts.end(), hostExtra.begin(), hostExtra.end());
        host = std::make_unique<Host>(dir, opts);
    }
    ~Fixture() {
        host.reset();
        sim.reset();
        if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
    }
    Json ok(const std::string& command, double timeoutS = 60.0) {
        auto j = host->run(command, timeoutS);
        EXPECT_TRUE(j) << command << ": no report\n" << host->stderrText();
        if (!j) return {};
        EXPECT_TRUE(flag(*j, "ok")) << command << ": " << str(*j, "error");
        return *j;
    }
    std::string dir;
    std::unique_ptr<Sim> sim;
    std::unique_ptr<Host> host;
};

host::Observer site() {
    host::Observer o;
    o.site = {kLat, kLon};
    return o;
}

TEST(Cli, J2000TargetsLandOnTheirObservedPlaceAndReadBack) {
    Fixture f("j2000");
    f.ok("link");
    // Two stars high in the sky now, given as a catalogue gives them.
    const double lst = lstNow();
    const host::RaDec stars[] = {{std::fmod(lst + 1.0, 24.0), 35.0}, {std::fmod(lst - 1.5 + 24.0, 24.0), 55.0}};
    double tolerance = 30.0;  // the first slew after linking carries the pointing offset's seed
    for (const host::RaDec& star : stars) {
        char cmd[80];
        std::snprintf(cmd, sizeof cmd, "goto %.6f %+.6f", star.raHours, star.decDeg);
        const Json g = f.ok(cmd, 90.0);
        EXPECT_NEAR(num(g, "target_ra_hours"), star.raHours, 1e-6) << "the target as typed";
        EXPECT_NEAR(num(g, "target_dec_degrees"), star.decDeg, 1e-6);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const SimState s = f.sim->states().back();
        const double when = f.sim->startUnix() + s.t;
        double simRa = 0, simDec = 0;
        axesToSky(s.a1, s.a2, when, simRa, simDec);
        const host::Observed want = host::observedFromJ2000(star, when, site());
        const double wantRa = host::mountRaFromHourAngle(want.haHours, when, site());
        EXPECT_LT(separationArcsec(simRa, simDec, wantRa, want.decDeg), tolerance)
            << "the mount points at the star's observed place";
        // How far precession moves a star depends on where it is (least near the ecliptic's
        // pole), so the catalogue place is ruled out by the observed place's own distance.
        EXPECT_GT(separationArcsec(wantRa, want.decDeg, star.raHours, star.decDeg), 4.0 * tolerance)
            << "the observed place is far enough from the catalogue place to tell them apart";
        const Json st = f.ok("status");
        EXPECT_LT(separationArcsec(num(st, "j2000_ra_hours"), num(st, "j2000_dec_degrees"), star.raHours,
                                   star.decDeg),
                  tolerance)
            << "status reads the star back in J2000";
        tolerance = 5.0;
    }
}

TEST(Cli, GuardsRefuseBeforeAnythingIsSent) {
    Fixture f("guards", {}, {"--coordinates", "mount"});
    f.ok("link");
    const size_t before = f.sim->received().size();
    const std::string below = "goto " + hours(lstNow() - 11.0) + " -30";  // under the horizon
    auto j = f.host->run(below);
    ASSERT_TRUE(j);
    EXPECT_FALSE(flag(*j, "ok"));
    EXPECT_NE(str(*j, "error").find("below the horizon limit"), std::string::npos) << str(*j, "error");
    EXPECT_EQ(f.sim->received().size(), before) << "nothing reached the mount";
    f.ok("park", 90.0);
    // Parked, nothing that would turn an axis reaches the mount: not even --force, a rate of
    // the tracking while it is off, or a stop of a move that is not running.
    const size_t parked = f.sim->received().size();
    const std::string up = hours(lstNow() - 1.0) + " +40";
    for (const std::string& c : {"goto " + up + " --force", "sync " + up, std::string("track on"),
                                 std::string("track lunar"), std::string("track rate 15.041069 0"),
                                 std::string("track 0 0"), std::string("jog north 1x 1"),
                                 std::string("guide west 100")}) {
        j = f.host->run(c);
        ASSERT_TRUE(j) << c;
        EXPECT_FALSE(flag(*j, "ok")) << c;
        EXPECT_EQ(str(*j, "error"), "the mount is parked: unpark it first (type `unpark`)") << c;
    }
    EXPECT_EQ(f.sim->received().size(), parked) << "nothing reached the mount";
    EXPECT_TRUE(flag(f.ok("status"), "parked"));
    f.ok("track off");  // it stands still already: nothing to send, nothing refused
    const auto frames = f.sim->received();
    for (size_t i = parked; i < frames.size(); ++i)
        EXPECT_NE(frames[i].frame.find('?'), std::string::npos) << "only the status's queries: " << frames[i].frame;
    f.ok("unpark");
    EXPECT_FALSE(flag(f.ok("status"), "tracking")) << "unparking starts no tracking";
    f.ok(below + " --force", 90.0);
}

// A parked refusal from the shell: exit 1 and one line that says what to type.
TEST(Cli, ParkedRefusalIsOneLineAndExitOne) {
    const std::string dir = tempDir("parked-once");
    {
        Sim sim(dir);
        std::string out, err;
        EXPECT_EQ(runHostOnce({"--no-gui", "-q", "--lat", "50", "--lon", "10", "--config", dir + "/h.ini", "--port",
                               sim.device(), "link", ",", "park", ",", "guide", "north", "200"},
                              out, err),
                  1);
        EXPECT_EQ(err, "mirelund-host: guide failed: the mount is parked: unpark it first (type `unpark`)\n");
    }
    std::filesystem::remove_all(dir);
}

// A goto whose progress poll fails its tries is not left slewing unsaid: the session sends the
// stop to both axes, and the report says whether the mount may still be moving. Here the line
// goes silent mid-slew, as a pulled cable: the stop reaches the simulator's log but no answer
// comes back, so the mount may still be moving.
TEST(Cli, AGotoThatLosesSightOfTheMountStopsItAndSaysSo) {
    Fixture f("lost", {"--slew-speed", "3600", "--disconnect-after", "40"}, {"--coordinates", "mount"});
    f.ok("link");
    auto j = f.host->run("goto " + hours(lstNow() + 3.0) + " -10", 120.0);
    ASSERT_TRUE(j);
    EXPECT_FALSE(flag(*j, "ok"));
    const std::string said = str(*j, "error");
    EXPECT_NE(said.find("could not be read"), std::string::npos) << said;
    EXPECT_NE(said.find("may still be moving"), std::string::npos) << said;
    EXPECT_TRUE(flag(*j, "may_be_moving"));
    size_t lastPoll = 0;
    const auto frames = f.sim->received();
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i].frame.find("t?") != std::string::npos) lastPoll = i;
    std::vector<std::string> after;
    for (size_t i = lastPoll; i < frames.size(); ++i) after.push_back(frames[i].frame);
    EXPECT_NE(std::find(after.begin(), after.end(), "<1x>"), after.end()) << "the stop went out";
    EXPECT_NE(std::find(after.begin(), after.end(), "<2x>"), after.end()) << "to both axes";
}

TEST(Cli, SettingsSayWhetherTheLimitsWentOutAndWhetherTheyWereSaved) {
    {
        Fixture f("limits-old-firmware", {"--firmware", "2.30"});
        f.ok("link");
        const Json j = f.ok("settings --horizon 5");
        EXPECT_TRUE(flag(j, "saved"));
        EXPECT_FALSE(flag(j, "sent_to_mount")) << "firmware before 2.35 takes no limits";
    }
    {
        Fixture f("limits-new-firmware");
        f.ok("link");
        EXPECT_TRUE(flag(f.ok("settings --horizon 5"), "sent_to_mount"));
    }
    // A settings file that cannot be written: "not saved", and the command fails.
    std::string out, err;
    const int code = runHostOnce({"--no-gui", "--lat", "50", "--lon", "10", "--config",
                                  "/proc/mirelund-e2e-none/h.ini", "settings", "--horizon", "5"},
                                 out, err);
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("not saved"), std::string::npos) << out;
    EXPECT_EQ(out.find("settings saved"), std::string::npos) << out;
}

TEST(Cli, APortForOneRunIsNotSavedAndPortNameIs) {
    Fixture f("port");
    f.ok("link");
    f.ok("unlink");
    EXPECT_EQ(slurp(f.dir + "/host.ini").find("PortName"), std::string::npos) << "--port was saved";
    f.ok("port " + f.sim->device());
    EXPECT_NE(slurp(f.dir + "/host.ini").find("PortName=" + f.sim->device()), std::string::npos);
}

TEST(Cli, ShellConventions) {
    const std::string dir = tempDir("shell");
    const std::vector<std::string> base = {"--no-gui", "--lat", "51:30N", "--lon", "0:07W", "--config",
                                           dir + "/h.ini"};
    struct Case {
        std::vector<std::string> words;
        int code;
        const char* inOut;  // in standard output or error
    };
    const Case cases[] = {
        {{"--version"}, 0, "mirelund-host 2."},
        {{"-h"}, 0, "exit codes"},
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"--json", "help"}, 0, "\"commands\":[\"link\""},
        // The comma attached to the word ends the command, as a detached one does.
        {{"--json", "status,", "firmware"}, 1, "\"command\":\"firmware\""},
        {{"status", ",", "firmware"}, 1, "not linked to the mount (type `link`)"},
        {{"--coordinates", "b1950", "status"}, 2, "expected j2000, jnow or mount"},
        {{"--json", "goto", "\xff\xfe", "+10"}, 2, "\\u00ff\\u00fe"},
        {{"link"}, 1, "give --port NAME"},  // the driver's default port "COM1"
        {{"settings", "--horizon", "2"}, 0, "settings saved"},  // Qt starts: no runtime-folder warning
    };
    ::unsetenv("XDG_RUNTIME_DIR");
    for (const Case& c : cases) {
        std::vector<std::string> args = c.words[0] == "--version" || c.words[0] == "-h" || c.words[0] == "--bogus"
                                            ? c.words
                                            : base;
        if (args == base) args.insert(args.end(), c.words.begin(), c.words.end());
        std::string out, err;
        EXPECT_EQ(runHostOnce(args, out, err), c.code) << c.words[0] << "\n" << out << err;
        EXPECT_NE((out + err).find(c.inOut), std::string::npos) << c.inOut << " in:\n" << out << err;
        EXPECT_EQ(err.find("XDG_RUNTIME_DIR"), std::string::npos) << err;
    }
    std::filesystem::remove_all(dir);
}

// No site given and none saved is an error at start, never latitude 0; a saved one is taken.
TEST(Cli, TheSiteIsGivenElseTheSettingsFilesElseAnErrorAtStart) {
    const std::string dir = tempDir("site");
    {
        Sim sim(dir);
        const std::vector<std::string> args = {"--no-gui", "--config", dir + "/h.ini", "--port", sim.device(), "link"};
        std::string out, err;
        EXPECT_EQ(runHostOnce(args, out, err), 2);
        EXPECT_NE(err.find("no observing site is known"), std::string::npos) << err;
        EXPECT_NE(err.find("--lat"), std::string::npos) << err;
        EXPECT_TRUE(sim.received().empty());
        {
            std::FILE* ini = std::fopen((dir + "/h.ini").c_str(), "w");
            std::fputs("[MirelundHost]\nLatitude=-12.5\nLongitude=130.8\n", ini);
            std::fclose(ini);
        }
        EXPECT_EQ(runHostOnce(args, out, err), 0) << out << err;
        std::vector<std::string> sent;
        for (const auto& f : sim.received())
            if (f.frame.rfind("<1la", 0) == 0 && f.frame.size() > 5) sent.push_back(f.frame);
        EXPECT_EQ(sent, std::vector<std::string>{"<1la-12.500000>"});
    }
    std::filesystem::remove_all(dir);
}

TEST(Cli, OneClearLineForAPortHeldElsewhereAndAStoredGuideRateThatIsNone) {
    const std::string dir = tempDir("held");
    {
        Sim sim(dir);
        const int fd = ::open(sim.device().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        {
            std::FILE* ini = std::fopen((dir + "/h.ini").c_str(), "w");
            std::fputs("[MirelundMount]\nGuideRate=9\n", ini);
            std::fclose(ini);
        }
        std::string out, err;
        EXPECT_EQ(runHostOnce({"--no-gui", "--lat", "50", "--lon", "10", "--config", dir + "/h.ini",
                               "--port", sim.device(), "link"},
                              out, err),
                  1);
        EXPECT_NE(err.find(sim.device() + " is held by another program"), std::string::npos) << err;
        EXPECT_NE(err.find("GuideRate=9"), std::string::npos) << "the host warns of the stored index\n" << err;
        ::close(fd);
    }
    std::filesystem::remove_all(dir);
}

TEST(Cli, JsonWatchEmitsEachPositionAndAClosedReaderStopsTheCommand) {
    Fixture f("watch");
    f.ok("link");
    auto w = f.host->run("watch 2.5", 20.0);
    ASSERT_TRUE(w);
    EXPECT_EQ(f.host->progress().size(), 3u) << "one line a second";
    for (const Json& p : f.host->progress()) EXPECT_FALSE(std::isnan(num(p, "ra_hours")));
    EXPECT_EQ(num(*w, "polls"), 3);

    // The reader goes away during a jog: the host is not killed by SIGPIPE, it ends the move.
    ASSERT_TRUE(f.host->send("jog north 8x 3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    f.host->closeOutput();
    ASSERT_TRUE(f.host->send("status"));  // its report cannot be written
    const int code = f.host->finish(10.0);
    EXPECT_EQ(code, 1) << "the host ends, not killed by the signal, and says the output failed";
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(f.sim->states().back().moving) << "the move was ended";
}

}  // namespace

// The adapter pulled out mid-slew, as the kernel shows it: the device vanishes (reads and
// ioctls fail with EIO). The goto ends at once with the words every front end uses, the
// session says the mount may still be moving (its stop could not go out), and the link is
// over: no command waits out three timeouts on a dead port.
TEST(Cli, AnUnplugMidGotoEndsTheLinkAtOnceAndSaysTheMountMayStillBeMoving) {
    const std::string dir = tempDir("unplug");
    std::filesystem::create_directories(dir + "/by-id");
    const std::string byId = dir + "/by-id/usb-Mirelund_Pro-if00-port0";
    Sim sim(dir, {"--slew-speed", "3600", "--link", byId, "--unplug-after", "40"});
    Host host(dir, {"--port", byId, "--coordinates", "mount"});
    ASSERT_TRUE(flag(*host.run("link"), "ok"));
    auto j = host.run("goto " + hours(lstNow() + 3.0) + " -10", 120.0);
    ASSERT_TRUE(j);
    EXPECT_FALSE(flag(*j, "ok"));
    const std::string said = str(*j, "error");
    EXPECT_NE(said.find("the serial adapter went away"), std::string::npos) << said;
    EXPECT_NE(said.find("may still be moving"), std::string::npos) << said;
    EXPECT_TRUE(flag(*j, "may_be_moving"));
    auto s = host.run("status");
    ASSERT_TRUE(s);
    EXPECT_FALSE(flag(*s, "ok"));
    EXPECT_NE(str(*s, "error").find("not linked to the mount: the serial adapter went away"), std::string::npos)
        << str(*s, "error");
    EXPECT_TRUE(sim.moving()) << "the simulator's mount slews on: nothing could stop it";
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// The adapter comes back under its by-id name while the session was linked: the session
// never opens it by itself (the mount may have been moved or swapped meanwhile); a link asked
// for finds it under the same name.
TEST(Cli, AReplugIsNeverRelinkedSilentlyAndALinkFindsItByItsName) {
    const std::string dir = tempDir("replug");
    std::filesystem::create_directories(dir + "/by-id");
    const std::string byId = dir + "/by-id/usb-Mirelund_Pro-if00-port0";
    Sim sim(dir, {"--link", byId, "--unplug-after", "30", "--replug-after-ms", "200"});
    Host host(dir, {"--port", byId});
    ASSERT_TRUE(flag(*host.run("link"), "ok"));
    std::string said;
    for (int i = 0; i < 30 && said.empty(); ++i) {
        auto s = host.run("status");
        ASSERT_TRUE(s);
        if (!flag(*s, "ok")) said = str(*s, "error");
    }
    EXPECT_NE(said.find("the serial adapter went away"), std::string::npos) << said;
    auto replugged = [&] {
        for (const Json& l : sim.log())
            if (str(l, "event") == "replug") return true;
        return false;
    };
    for (int i = 0; i < 100 && !replugged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(replugged());
    const size_t before = sim.received().size();
    auto s = host.run("status");
    ASSERT_TRUE(s);
    EXPECT_FALSE(flag(*s, "ok")) << "relinked by itself";
    EXPECT_EQ(sim.received().size(), before) << "a frame reached the replugged device unasked";
    ASSERT_TRUE(flag(*host.run("link"), "ok"));
    EXPECT_TRUE(flag(*host.run("status"), "ok"));
    EXPECT_GT(sim.received().size(), before);
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// Noise on the line: NULs from framing errors and breaks, bursts of garbage. Every status still
// reads the position the simulator holds (its declination is fixed here, so a value cut short
// by noise would show), the simulator's log shows the garbled replies and the tries they cost.
TEST(Cli, NoiseOnTheLineCostsTriesButNeverAWrongPosition) {
    Fixture f("noise", {"--seed", "3", "--axis2", "-23.456789", "--vel2", "0", "--noise-framing", "0.15",
                        "--noise-break", "0.03", "--noise-garbage", "0.1"});
    f.ok("link");
    const size_t before = f.sim->received().size();
    const int statuses = 40;
    int ok = 0;
    for (int i = 0; i < statuses; ++i) {
        // A status whose command met noise on all three tries fails, and says so; none is wrong.
        const auto j = f.host->run("status");
        ASSERT_TRUE(j);
        if (!flag(*j, "ok")) continue;
        ++ok;
        EXPECT_NEAR(num(*j, "dec_degrees"), 66.543211, 1e-5) << "status " << i;
    }
    EXPECT_GT(ok, statuses / 2);
    int garbled = 0;
    for (const Json& l : f.sim->log())
        if (!str(l, "noise").empty()) ++garbled;
    EXPECT_GT(garbled, 5);
    EXPECT_GT(f.sim->received().size() - before, static_cast<size_t>(4 * statuses)) << "no try was needed";
}
