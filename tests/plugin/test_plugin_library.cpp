// The built plug-in, as a host sees it: loaded with dlopen, two entry points, nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "DriverRig.h"
#include "plugin/InterfaceIds.h"

namespace {

// Returns what the command printed to standard output. A pipe that can't be opened gives an empty
// string and the exit status is dropped, so callers notice a failed tool only by the output it
// didn't produce.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, pipe))
        out += buf;
    pclose(pipe);
    return out;
}

// Collects the text after each occurrence of the marker, up to the next "]" or line end: "Shared
// library: [libm.so.6]" gives "libm.so.6". Without a terminator the rest of the text is taken, and
// repeats collapse in the set.
std::set<std::string> words(const std::string& text, const std::string& after) {
    std::set<std::string> out;
    size_t pos = 0;
    while ((pos = text.find(after, pos)) != std::string::npos) {
        pos += after.size();
        size_t end = text.find_first_of("]\n", pos);
        out.insert(text.substr(pos, end - pos));
    }
    return out;
}

class PluginLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves undefined functions during the load, so a missing one fails here and
        // not at some later call.
        handle = dlopen(MIRELUND_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        name = reinterpret_cast<PlugInNameFn>(dlsym(handle, "sbPlugInName2"));
        factory = reinterpret_cast<PlugInFactoryFn>(dlsym(handle, "sbPlugInFactory2"));
        ASSERT_NE(name, nullptr);
        ASSERT_NE(factory, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a fatal failure in SetUp, when the handle may still be null.
        if (handle)
            dlclose(handle);
    }
    // A driver made by the library's own factory, with the rig's fakes as its services.
    MountDriverInterface* create(DriverRig& rig, const char* pszSelection) {
        // Starts non-null, so a null returned to the caller must have been written by the factory.
        void* p = reinterpret_cast<void*>(0x1);
        const int nInstance = 0;
        EXPECT_EQ(factory(pszSelection, &nInstance, rig.port, rig.sky, rig.sleeper, rig.settings,
                          rig.logger, rig.mutex, rig.ticks, &p),
                  0);
        return static_cast<MountDriverInterface*>(p);
    }
    void* handle = nullptr;
    PlugInNameFn name = nullptr;
    PlugInFactoryFn factory = nullptr;
};

}  // namespace

TEST_F(PluginLibrary, NamesItself) {
    TextSink text;
    EXPECT_EQ(name(&text), 0);
    EXPECT_EQ(text.text, "Mount Plug In Version 1.0");
}

TEST_F(PluginLibrary, CreatesDriversThatDieThroughAnyFace) {
    // The null entry stands for deletion through the primary pointer that the factory returned.
    const char* faces[] = {nullptr, faceid::kSlewTo,
                           faceid::kPulseGuide2,
                           faceid::kSerialPortParams2,
                           faceid::kDriverSlewsToPark};
    for (const char* face : faces) {
        DriverRig rig;
        MountDriverInterface* driver = create(rig, "MirelundPro");
        ASSERT_NE(driver, nullptr);
        rig.handOver();
        TextSink model;
        driver->hardwareModel(model);
        EXPECT_EQ(model.text, "Not connected");
        if (!face) {
            delete driver;
        } else {
            // The void pointer carries no type, so each branch must cast back to the very
            // interface that was asked for before deleting. Casting to another base would run the
            // delete through the wrong part of the object.
            void* p = nullptr;
            driver->queryAbstraction(face, &p);
            ASSERT_NE(p, nullptr) << face;
            if (std::string(face) == faceid::kPulseGuide2)
                delete static_cast<PulseGuideInterface2*>(p);
            else if (std::string(face).find("SlewTo") != std::string::npos)
                delete static_cast<SlewToInterface*>(p);
            else if (std::string(face).find("SerialPort") != std::string::npos)
                delete static_cast<SerialPortParams2Interface*>(p);
            else
                delete static_cast<DriverSlewsToParkPositionInterface*>(p);
        }
        // Seven matches the service pointers that create() passes to the factory, from port to
        // ticks. The rig is new in each round, so nothing carries over from the previous face.
        EXPECT_EQ(rig.destroyed.size(), 7u) << (face ? face : "primary");
    }
}

TEST(PluginSymbols, ExportsExactlyTheTwoEntryPointsAndNeedsOnlyTheRuntime) {
    const std::string path = MIRELUND_PLUGIN_PATH;
    // For defined symbols nm prints address, type and name, hence the third column.
    std::string exported = run("nm -D --defined-only " + path + " | awk '{print $3}'");
    std::set<std::string> symbols;
    size_t pos = 0;
    while (pos < exported.size()) {
        size_t end = exported.find('\n', pos);
        std::string sym = exported.substr(pos, end - pos);
        if (!sym.empty())
            symbols.insert(sym);
        // An unterminated last line ends the loop explicitly, because npos + 1 would wrap to 0 and
        // start over.
        pos = end == std::string::npos ? exported.size() : end + 1;
    }
    EXPECT_EQ(symbols, (std::set<std::string>{"sbPlugInFactory2", "sbPlugInName2"}));

#ifdef MIRELUND_SANITIZED
    // The skip leaves the test here, so the export check above still counts in a sanitizer build.
    GTEST_SKIP() << "a sanitizer build needs its runtime";
#endif
    std::set<std::string> needed = words(run("readelf -d " + path), "Shared library: [");
    const std::set<std::string> allowed = {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1",
                                           "libc.so.6"};
    for (const std::string& lib : needed)
        // The C library's own dynamic loader is part of it (on arm64 the stack protector's
        // guard lives there).
        EXPECT_TRUE(allowed.count(lib) || lib.rfind("ld-linux-", 0) == 0) << "unexpected dependency " << lib;
    // With no readelf output the loop above has nothing to reject; this line makes that case fail.
    EXPECT_TRUE(needed.count("libc.so.6"));
}
