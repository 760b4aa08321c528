// The settings file: reading, keeping what the user wrote, and saves that are safe against
// other processes, failures, symlinks and permissions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "HostTestSupport.h"
#include "IniSettings.h"

using namespace host;
using namespace hosttest;

namespace {

// Runs the settings store on real files and judges it by the bytes left on disk, by a second store
// opened on the same path, and by the error and log texts. Work that needs another user, a
// resource limit or a second process runs in a forked child: start forks it, finish collects its
// text through a pipe and reaps it, and inChild does both. An empty text means success, since a
// child's own test failures would not reach the parent. The fixture gives these tests a fresh
// folder and a log to read back. The last test checks where the file lives by changing the
// environment, and puts it back afterwards.
int regularFilesIn(const fs::path& d) {  // symlinks not counted
    int n = 0;
    for (auto& e : fs::directory_iterator(d)) n += fs::is_regular_file(e.symlink_status());
    return n;
}

// A function run in a child process; finish() gives back what it returned ("" when all was
// well), or how the child ended.
struct Child {
    // Stays -1 when the pipe or the fork failed; finish looks at this before it touches the
    // descriptor.
    pid_t pid = -1;
    // The read end of the pipe. finish closes it, so a Child is finished once.
    int out = -1;
};

// The pipe must exist before the fork for both sides to share it. The parent closes its write end
// before returning: otherwise finish would wait for an end of file that never comes, and a second
// child would inherit the first one's write end.
Child start(const std::function<std::string()>& body) {
    int p[2];
    if (::pipe(p) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        // The body works on a copy of the parent's memory, so what it changes in a store or a
        // variable is lost and the returned text is the one result. The child then leaves through
        // _exit: returning would carry on with the test in a second process, and its fixture would
        // delete the folder the parent still uses.
        const std::string out = body();
        (void)!::write(p[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(p[1]);
    return {pid, p[0]};
}

// Reads to end of file before waiting. A child with more text than the pipe holds blocks in write
// until somebody reads, so waiting first could hang both.
std::string finish(Child c) {
    if (c.pid < 0) return "could not start a child process";
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(c.out);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    // WEXITSTATUS means something only after WIFEXITED, so the order matters. A child killed by a
    // signal is reported here too, with whatever it had written. The number shown is the raw wait
    // status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child ended with status " + std::to_string(status) + ": " + out;
    return out;
}

std::string inChild(const std::function<std::string()>& body) { return finish(start(body)); }

// A result of its own, so that the caller can tell a case that could not be set up from one that
// failed.
const char kNotRootHere[] = "cannot drop root here";

// Permissions do not hold root back: a child that is root saves as nobody.
bool asNobody() {
    // Groups go first and the user last, because after setuid the process may no longer change its
    // groups. There is no way back to root, so this belongs in a child. A process that is not root
    // passes unchanged.
    return ::geteuid() != 0 ||
           (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0);
}

}  // namespace

// ---- settings file ----

using Settings = TempDir;

TEST_F(Settings, MissingFileGivesDefaultsThenPersistsAcrossReload) {
    // The folder "sub" does not exist yet: loading must succeed without it, and the first write
    // must make it.
    const std::string path = (dir / "sub" / "host.ini").string();
    {
        // The scope ends this store before the reload, so the values below can only come from the
        // file.
        IniSettings s(path, log.log);
        ASSERT_TRUE(s.load());
        EXPECT_EQ(s.readInt("MirelundMount", "GuideRate", 0), 0);
        EXPECT_DOUBLE_EQ(s.readDouble("MirelundMount", "HPMeridian", 1.0), 1.0);
        EXPECT_EQ(s.writeInt("MirelundMount", "GuideRate", 2), 0);
        EXPECT_EQ(s.writeDouble("MirelundMount", "HPMeridian", 1.25), 0);
        // The double next to -3 on the far side; it takes 17 significant digits to write, and
        // fewer would read back as -3.
        EXPECT_EQ(s.writeDouble("MirelundMount", "HorizonLimit", -3.0000000000000004), 0);
        EXPECT_EQ(s.writeString("MirelundMount", "PortName", "/dev/ttyUSB0"), 0);
        EXPECT_EQ(s.writeInt("MirelundMount", "GuideRate", 3), 0);  // replaces, no second key
    }
    IniSettings again(path, log.log);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.readInt("MirelundMount", "GuideRate", 0), 3);
    EXPECT_DOUBLE_EQ(again.readDouble("MirelundMount", "HPMeridian", 1.0), 1.25);
    // Compared exactly, because EXPECT_DOUBLE_EQ tolerates 4 units in the last place and would
    // accept a plain -3.
    EXPECT_EQ(again.readDouble("MirelundMount", "HorizonLimit", 0.0), -3.0000000000000004);
    const std::string text = slurp(path);
    // The first and the last occurrence are the same, so the key stands in the file once.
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
    // The buffer is default and output at once. Clearing or filling the output before the default
    // has been taken would lose "COM1".
    s.readString("MirelundMount", "PortName", buf, buf, sizeof buf);
    EXPECT_STREQ(buf, "COM1");
    s.writeString("MirelundMount", "PortName", "/dev/pts/7");
    s.readString("MirelundMount", "PortName", buf, buf, sizeof buf);
    EXPECT_STREQ(buf, "/dev/pts/7");
    char small[4] = "xx";
    // Four bytes hold three characters and the terminator, so "/dev/pts/7" is cut to "/de".
    s.readString("MirelundMount", "PortName", "d", small, sizeof small);
    EXPECT_STREQ(small, "/de");  // bounded, terminated
}

TEST_F(Settings, KeepsOtherSectionsAndComments) {
    const fs::path p = dir / "h.ini";
    std::ofstream(p) << "; my site\n[MirelundHost]\nLatitude=48.2\n\n[Other]\nx = 1\n";
    IniSettings s(p.string(), log.log);
    ASSERT_TRUE(s.load());
    // The spaces around "=" are not part of the value, yet the line keeps them when the file is
    // saved below.
    EXPECT_EQ(s.get("Other", "x").value_or(""), "1");
    s.writeDouble("MirelundHost", "Longitude", 16.37);
    s.writeInt("MirelundMount", "GuideRate", 1);
    // A new key goes right after the last key of its section, before the blank line that ends it.
    // A new section goes to the end of the file, set off by a blank line.
    EXPECT_EQ(slurp(p),
              "; my site\n[MirelundHost]\nLatitude=48.2\nLongitude=16.37\n\n[Other]\nx = 1\n\n"
              "[MirelundMount]\nGuideRate=1\n");
}

TEST_F(Settings, MalformedFileIsReportedAndNeverOverwritten) {
    // A line without "=", a key before the first section, and a section header that is not closed.
    const char* bad[] = {"[MirelundMount]\nGuideRate 2\n", "GuideRate=2\n", "[MirelundMount\n"};
    for (const char* content : bad) {
        const fs::path p = dir / "bad.ini";
        std::ofstream(p) << content;
        IniSettings s(p.string(), log.log);
        EXPECT_FALSE(s.load()) << content;
        EXPECT_NE(s.error().find(p.string()), std::string::npos) << s.error();
        EXPECT_NE(s.error().find("line"), std::string::npos) << s.error();
        // A failed load yields no values at all: the first text does mention GuideRate 2, but the
        // caller's default comes back.
        EXPECT_EQ(s.readInt("MirelundMount", "GuideRate", 7), 7);
        // Saving now would replace the user's text with what little the store knows, so the write
        // must fail and leave the bytes alone.
        EXPECT_NE(s.writeInt("MirelundMount", "GuideRate", 1), 0);
        EXPECT_EQ(slurp(p), content);
    }
    EXPECT_NE(log.text().find("not saving"), std::string::npos);
}

// What is not a small regular file is refused at once with what it is: no wait on a FIFO, no
// endless read from a device, no file far beyond any real one; and nothing is written to it.
TEST_F(Settings, AFifoADeviceAFolderOrAHugeFileIsRefusedAtOnce) {
    // The huge file is a header and one long comment, valid apart from its size, so only the size
    // can be the reason for its refusal.
    const std::string fifo = (dir / "fifo.ini").string(), huge = (dir / "huge.ini").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    { std::ofstream(huge) << "[A]\n" << std::string(kMaxSettingsFile, ';') << "\n"; }
    struct Case {
        std::string path;
        const char* says;
    };
    const Case cases[] = {{fifo, "is a FIFO"},
                          {"/dev/zero", "is a character device"},
                          {dir.string(), "is a folder"},
                          {huge, "larger than 1048576 bytes"}};
    for (const Case& c : cases) {
        // The body gives "loaded" or "saved" if the store accepts the path, and neither word holds
        // the expected phrase. set is tried after the refused load because the refusal must cover
        // writing as well.
        const std::string got = inChild([&] {
            IniSettings s(c.path, log.log);
            if (s.load()) return std::string("loaded");
            if (s.set("A", "b", "1")) return std::string("saved");
            return s.error();
        });
        EXPECT_NE(got.find(c.says), std::string::npos) << c.path << ": " << got;
    }
}

TEST_F(Settings, UnreadableValueFallsBackToTheDefault) {
    const fs::path p = dir / "h.ini";
    std::ofstream(p) << "[MirelundMount]\nGuideRate=two\nHPMeridian=1,5\n";
    IniSettings s(p.string(), log.log);
    // The file is well formed, so it loads; the values alone cannot be read, and each falls back
    // by itself when asked for.
    ASSERT_TRUE(s.load());
    EXPECT_EQ(s.readInt("MirelundMount", "GuideRate", 0), 0);
    EXPECT_DOUBLE_EQ(s.readDouble("MirelundMount", "HPMeridian", 1.0), 1.0);
    EXPECT_NE(log.text().find("GuideRate"), std::string::npos);
}


// ---- what the user wrote is read and kept ----

TEST_F(Settings, ByteOrderMarkCommentsAndLineEndsAreReadAndKept) {
    // The three bytes of the UTF-8 byte-order mark. The section header behind them must still be
    // recognized as the first line.
    const std::string bom = "\xEF\xBB\xBF";
    // Each case adds one key to the text in "before". The new line follows the last key, ahead of
    // a trailing comment, and takes the file's own line end. In the last case GuideRate=2 must
    // first be given the line end it lacks, or the new key would run on in the same line.
    const struct {
        const char* what;
        std::string before, after;
    } cases[] = {
        {"byte-order mark", bom + "[MirelundMount]\nGuideRate=2\n",
         bom + "[MirelundMount]\nGuideRate=2\nPortName=/dev/ttyUSB0\n"},
        {"; and # comments",
         "; my site\n# by hand\n[MirelundMount]\n  ; indented\nGuideRate=2\n; last\n",
         "; my site\n# by hand\n[MirelundMount]\n  ; indented\nGuideRate=2\n"
         "PortName=/dev/ttyUSB0\n; last\n"},
        {"CR LF line ends", "[MirelundMount]\r\nGuideRate=2\r\n",
         "[MirelundMount]\r\nGuideRate=2\r\nPortName=/dev/ttyUSB0\r\n"},
        {"all of them, no line end at the end", bom + "; c\r\n[MirelundMount]\r\nGuideRate=2",
         bom + "; c\r\n[MirelundMount]\r\nGuideRate=2\r\nPortName=/dev/ttyUSB0\r\n"},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / "h.ini";
        std::ofstream(p, std::ios::binary) << c.before;
        IniSettings s(p.string(), log.log);
        ASSERT_TRUE(s.load()) << c.what << ": " << s.error();
        // With CR LF ends the carriage return must not count as part of the value, or "2" would
        // not read as a number.
        EXPECT_EQ(s.readInt("MirelundMount", "GuideRate", 0), 2) << c.what;
        EXPECT_EQ(s.writeString("MirelundMount", "PortName", "/dev/ttyUSB0"), 0) << c.what;
        EXPECT_EQ(slurp(p), c.after) << c.what;
    }
}

// ---- saves by more than one store ----

TEST_F(Settings, SavesMergeWithWhatAnotherStoreSavedMeanwhile) {
    const fs::path p = dir / "h.ini";
    std::ofstream(p) << "[MirelundMount]\nGuideRate=1\nPortName=COM1\n";
    // Both stores start from the same text, so each later holds values the other has replaced.
    IniSettings a(p.string(), log.log), b(p.string(), log.log);
    ASSERT_TRUE(a.load());
    ASSERT_TRUE(b.load());
    // b read GuideRate=1 before a saved 2: its save keeps a's 2.
    ASSERT_EQ(a.writeInt("MirelundMount", "GuideRate", 2), 0);
    ASSERT_EQ(b.writeString("MirelundMount", "PortName", "/dev/ttyUSB0"), 0);
    // b has not loaded again: its own save took in what a had written, so its memory agrees with
    // the file.
    EXPECT_EQ(b.get("MirelundMount", "GuideRate").value_or(""), "2");
    // A key a saved earlier is not put back over b's newer value when a saves another.
    ASSERT_EQ(b.writeInt("MirelundMount", "GuideRate", 3), 0);
    ASSERT_EQ(a.writeDouble("MirelundHost", "Latitude", 48.25), 0);
    // A third store has no history of its own and shows what the file really holds.
    IniSettings c(p.string(), log.log);
    ASSERT_TRUE(c.load());
    EXPECT_EQ(c.readInt("MirelundMount", "GuideRate", 0), 3);
    EXPECT_EQ(c.get("MirelundMount", "PortName").value_or(""), "/dev/ttyUSB0");
    EXPECT_EQ(c.readDouble("MirelundHost", "Latitude", 0.0), 48.25);
}

TEST_F(Settings, TwoProcessesSavingTheSameFileKeepBothChanges) {
    const fs::path p = dir / "h.ini";
    std::ofstream(p) << "; shared\n[MirelundMount]\nGuideRate=1\n";
    constexpr int kRounds = 150;
    auto writer = [&](const std::string& key) {
        // The key is captured by value because writer's parameter is gone once it returns; the
        // path lives as long as the test. The store is made inside the child, so each process
        // loads and saves on its own.
        return [&p, key]() -> std::string {
            IniSettings s(p.string(), std::make_shared<Log>(stderr));
            if (!s.load()) return key + ": " + s.error();
            for (int i = 0; i < kRounds; ++i)
                if (s.writeInt("MirelundMount", key.c_str(), i) != 0)
                    return key + " round " + std::to_string(i) + ": " + s.error();
            return "";
        };
    };
    // Both children are started before either is finished, so that their saves overlap.
    Child one = start(writer("FirstKey"));
    Child two = start(writer("SecondKey"));
    EXPECT_EQ(finish(one), "");
    EXPECT_EQ(finish(two), "");
    IniSettings s(p.string(), log.log);
    ASSERT_TRUE(s.load()) << s.error();
    // Each writer counts from 0 to 149, and its last value must survive the other's saves. A save
    // that wrote back its own old view of the file would put an earlier number over the other key.
    EXPECT_EQ(s.readInt("MirelundMount", "FirstKey", -1), kRounds - 1);
    EXPECT_EQ(s.readInt("MirelundMount", "SecondKey", -1), kRounds - 1);
    EXPECT_EQ(s.readInt("MirelundMount", "GuideRate", -1), 1);
    EXPECT_EQ(slurp(p).rfind("; shared\n", 0), 0u) << slurp(p);
    // Nothing is left beside the settings file after 300 saves.
    EXPECT_EQ(regularFilesIn(dir), 1);
}

// ---- symlinks, permissions, owner ----

TEST_F(Settings, ASymlinkedFileIsReplacedWhereItLivesAndKeepsModeAndOwner) {
    const bool root = ::geteuid() == 0;
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "links");
    const fs::path target = dir / "real" / "h.ini";
    std::ofstream(target) << "[MirelundMount]\nGuideRate=1\n";
    // An unusual mode on purpose: a replacement file made with common defaults such as 0600 or
    // 0644 would show.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    if (root) {
        // Only root may give a file away, so the owner is set, and checked below, only when the
        // test runs as root.
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    // Such a link counts from the folder it lies in, so "../real" must be resolved from "links"
    // and not from the current folder.
    fs::create_symlink("../real/h.ini", dir / "links" / "h.ini");  // relative
    fs::create_symlink(dir / "links" / "h.ini", dir / "chain.ini");  // a link to the link
    int value = 1;
    // Each way in reads what the one before it wrote: 1 is read and 2 written through the target,
    // then 3 through the link and 4 through the chain.
    for (const fs::path& via : {target, dir / "links" / "h.ini", dir / "chain.ini"}) {
        IniSettings s(via.string(), log.log);
        ASSERT_TRUE(s.load()) << via;
        EXPECT_EQ(s.readInt("MirelundMount", "GuideRate", 0), value) << via;
        EXPECT_EQ(s.writeInt("MirelundMount", "GuideRate", ++value), 0) << via << s.error();
        EXPECT_EQ(slurp(target), "[MirelundMount]\nGuideRate=" + std::to_string(value) + "\n");
        // Renaming a new file over the path as given would put a regular file in the link's place;
        // the link must still hold the same relative text.
        EXPECT_EQ(fs::read_symlink(dir / "links" / "h.ini"), "../real/h.ini") << via;
        EXPECT_TRUE(fs::is_symlink(dir / "chain.ini")) << via;
        struct stat st{};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << via;
        if (root) {
            EXPECT_EQ(st.st_uid, 65534u) << via;
        }
        // The new file was made in the target's folder and nothing is left anywhere.
        EXPECT_EQ(regularFilesIn(dir / "real"), 1) << via;
        // These two folders hold only links, which regularFilesIn does not count, so a temporary
        // file left in either would make the sum more than 0.
        EXPECT_EQ(regularFilesIn(dir / "links") + regularFilesIn(dir), 0) << via;
    }
    // A link to a file that is not there yet: the file is made where the link points.
    fs::create_symlink("real/new.ini", dir / "new.ini");
    IniSettings s((dir / "new.ini").string(), log.log);
    // A link that leads nowhere loads like a missing file.
    ASSERT_TRUE(s.load());
    EXPECT_EQ(s.writeInt("MirelundMount", "GuideRate", 2), 0) << s.error();
    EXPECT_TRUE(fs::is_symlink(dir / "new.ini"));
    EXPECT_EQ(slurp(dir / "real" / "new.ini"), "[MirelundMount]\nGuideRate=2\n");
}

// ---- saves that fail ----

TEST_F(Settings, ASaveThatFailsIsReportedAndLeavesTheFileAsItWas) {
    const struct {
        const char* what;
        const char* file;                                      // under the test's folder
        std::function<void(const fs::path& dir)> afterLoad;    // what goes wrong meanwhile
        std::function<bool()> inChild;                         // how the saving process is held
        const char* reason;                                    // in error()
    } cases[] = {
        {"the folder became a file", "sub/h.ini",
         [](const fs::path& d) { std::ofstream(d / "sub") << "x"; }, [] { return true; },
         "Not a directory"},
        {"a read-only folder", "ro/h.ini",
         [](const fs::path& d) { fs::permissions(d / "ro", fs::perms(0555)); },
         asNobody,
         "Permission denied"},
        {"a read-only file in a folder anyone may write", "rofile/h.ini",
         [](const fs::path& d) {
             // The open folder would let anyone put a new file in place of the old one, so the
             // refusal has to come from the file's own mode.
             fs::permissions(d / "rofile", fs::perms(0777));
             fs::permissions(d / "rofile" / "h.ini", fs::perms(0444));
         },
         asNobody,
         "Permission denied"},
        {"a full disk (file size limit)", "full/h.ini", [](const fs::path&) {},
         [] {
             ::signal(SIGXFSZ, SIG_IGN);
             // The file is 35 bytes long and fits under the limit of 40; it is the added values
             // that go beyond it. SIGXFSZ is ignored because by default it kills the process, and
             // the write would not get to return its error.
             const rlimit small{40, 40};
             return ::setrlimit(RLIMIT_FSIZE, &small) == 0;
         },
         "File too large"},
        {"another process left the file unreadable", "bad/h.ini",
         [](const fs::path& d) { std::ofstream(d / "bad" / "h.ini") << "[MirelundMount\n"; },
         [] { return true; }, "cannot be read now"},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / c.file;
        const fs::path folder = p.parent_path();
        // In that case "sub" must stay absent, so that afterLoad can put a file where the store
        // expects to make a folder.
        if (std::string(c.file) != "sub/h.ini") {
            fs::create_directories(folder);
            std::ofstream(p) << "; kept\n[MirelundMount]\nGuideRate=1\n";
        }
        IniSettings s(p.string(), log.log);
        ASSERT_TRUE(s.load()) << c.what;
        c.afterLoad(dir);
        // Taken after afterLoad, since the last case changes the file itself and that text is what
        // must survive.
        const std::string before = slurp(p);
        // The dropped user and the size limit cannot be undone, so they are confined to a child.
        // The store is already loaded and goes along as a copy.
        const std::string result = inChild([&]() -> std::string {
            if (!c.inChild()) return kNotRootHere;
            std::string bad;
            // Notes failures as text for the parent. The call under test runs while the arguments
            // are evaluated, so s.error() in here belongs to that call. The error must name both
            // the reason and the file.
            auto expectFailure = [&](const char* call, bool failed) {
                if (!failed) bad += std::string(call) + " reported success; ";
                else if (s.error().find(c.reason) == std::string::npos ||
                         s.error().find(p.string()) == std::string::npos)
                    bad += std::string(call) + " error \"" + s.error() + "\"; ";
            };
            // 64 characters push the file past the size limit, and a value that was not saved goes
            // along with the next save. Without it, changing GuideRate from 1 to 2 would keep the
            // file at 35 bytes and the save would fit.
            const std::string longer(64, 'x');
            expectFailure("set", !s.set("MirelundMount", "PortName", longer));
            expectFailure("writeInt", s.writeInt("MirelundMount", "GuideRate", 2) != 0);
            expectFailure("writeDouble", s.writeDouble("MirelundMount", "HPMeridian", 1.5) != 0);
            expectFailure("writeString", s.writeString("MirelundMount", "PortName", "COM3") != 0);
            return bad;
        });
        // Writing is allowed again before the checks, because TearDown cannot empty a read-only
        // folder unless it runs as root.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        if (fs::is_directory(folder)) fs::permissions(folder, fs::perms(0755));
        if (result == kNotRootHere) {
            std::printf("skipped \"%s\": %s\n", c.what, kNotRootHere);
            continue;
        }
        EXPECT_EQ(result, "") << c.what;
        EXPECT_EQ(slurp(p), before) << c.what;
        if (fs::is_directory(folder)) {
            // The settings file is the one allowed; a temporary file left by a failed save would
            // make two.
            EXPECT_LE(regularFilesIn(folder), 1) << c.what;
        }
    }
}

TEST_F(Settings, AValueThatWasNotSavedGoesOutWithTheNextSave) {
    const fs::path p = dir / "sub" / "h.ini";
    IniSettings s(p.string(), log.log);
    // Loaded while "sub" is absent, so the failure below comes from saving and not from loading.
    ASSERT_TRUE(s.load());
    std::ofstream(dir / "sub") << "x";  // the folder cannot be made
    EXPECT_NE(s.writeInt("MirelundMount", "GuideRate", 2), 0);
    EXPECT_NE(log.text().find("cannot save settings to " + p.string()), std::string::npos)
        << log.text();
    EXPECT_EQ(s.readInt("MirelundMount", "GuideRate", 0), 2);  // still set in this run
    fs::remove(dir / "sub");
    // Only PortName is written here; the pending GuideRate=2 must go out in the same save, as the
    // reload shows.
    EXPECT_EQ(s.writeString("MirelundMount", "PortName", "/dev/ttyUSB0"), 0) << s.error();
    // A save that works clears the error of the one that failed.
    EXPECT_TRUE(s.error().empty());
    IniSettings again(p.string(), log.log);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.readInt("MirelundMount", "GuideRate", 0), 2);
    EXPECT_EQ(again.get("MirelundMount", "PortName").value_or(""), "/dev/ttyUSB0");
}

// Where the settings file lives when none is given: an absolute XDG_CONFIG_HOME, else
// ~/.config with the home from HOME or, without an absolute HOME, from the password database;
// a relative XDG_CONFIG_HOME is ignored, and the current folder is never the answer.
TEST(SettingsPath, FollowsXdgAndTheHomeNeverTheCurrentFolder) {
    struct Saved {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* n : {"HOME", "XDG_CONFIG_HOME"}) {
        // The value is copied at once, because a later setenv may invalidate the pointer. An unset
        // variable is kept apart from an empty one so that each can be restored as it was.
        const char* v = std::getenv(n);
        saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
    passwd* pw = getpwuid(getuid());
    // Asserted before the environment is touched, so leaving here changes nothing for other tests.
    ASSERT_TRUE(pw && pw->pw_dir && pw->pw_dir[0] == '/');
    const std::string own = std::string(pw->pw_dir) + "/.config/mirelund/mirelund-host.ini";
    struct Case {
        const char* home;  // nullptr: unset
        const char* xdg;
        std::string path;
    };
    // An empty variable counts as unset, and so does a relative one: "config" is ignored, and a
    // HOME of "home" leads to the password database. An absolute XDG_CONFIG_HOME is enough without
    // a HOME.
    const Case cases[] = {
        {"/home/a", "/etc/xdg-a", "/etc/xdg-a/mirelund/mirelund-host.ini"},
        {"/home/a", nullptr, "/home/a/.config/mirelund/mirelund-host.ini"},
        {"/home/a", "", "/home/a/.config/mirelund/mirelund-host.ini"},
        {"/home/a", "config", "/home/a/.config/mirelund/mirelund-host.ini"},
        {"/home/a", "./config", "/home/a/.config/mirelund/mirelund-host.ini"},
        {nullptr, nullptr, own},
        {nullptr, "config", own},
        {"", "", own},
        {"home", nullptr, own},
        {nullptr, "/etc/xdg-a", "/etc/xdg-a/mirelund/mirelund-host.ini"},
    };
    for (const Case& c : cases) {
        if (c.home) setenv("HOME", c.home, 1);
        else unsetenv("HOME");
        if (c.xdg) setenv("XDG_CONFIG_HOME", c.xdg, 1);
        else unsetenv("XDG_CONFIG_HOME");
        // An expectation and not an assertion, so a wrong path does not skip the restoring below.
        // The unset cases need words of their own because a null pointer must not be streamed.
        EXPECT_EQ(defaultConfigPath(), c.path) << (c.home ? c.home : "(unset)") << " " << (c.xdg ? c.xdg : "(unset)");
    }
    // The environment belongs to the whole process, and later tests would see what is left here.
    for (const Saved& s : saved) {
        if (s.value) setenv(s.name.c_str(), s.value->c_str(), 1);
        else unsetenv(s.name.c_str());
    }
    // With no home at all the path is empty, and a store on it says why instead of using "./".
    IniSettings none("", nullptr);
    // An empty path is not the same as a missing file, which would have loaded with defaults.
    EXPECT_FALSE(none.load());
    EXPECT_EQ(none.error(), kNoConfigPath);
}
