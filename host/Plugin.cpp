/*
 * Finds and loads the driver library, resolves its two entry points and makes and deletes the
 * driver through them. open() must succeed before name() or create(), which call the resolved
 * pointers without a test. destroy() must run while the PluginLibrary still exists, because its
 * destructor closes the library that holds the driver's code.
 */
#include "Plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "MirelundVersion.h"
#include "plugin/InterfaceIds.h"

namespace host {
namespace {

// The result is null when the driver leaves p unset. The cast from void* adjusts nothing, so the
// driver must store exactly a T* under that id.
template <typename T>
T* face(MountDriverInterface* mount, const char* id) {
    void* p = nullptr;
    mount->queryAbstraction(id, &p);
    return static_cast<T*>(p);
}

}  // namespace

std::string dirOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string defaultPluginPath() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte of the buffer is held back for it.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "libMirelund.so";
    buf[n] = '\0';
    // Beside the program in a build tree; under the prefix it was installed to otherwise
    // (relative to the program, so an unpacked package works wherever it lies).
    const std::string built = dirOf(buf) + "/../lib/libMirelund.so";
    const std::string installed = dirOf(buf) + "/../" MIRELUND_PLUGIN_INSTALL_DIR "/libMirelund.so";
    // The installed path is returned untested; if it is missing too, open() reports it.
    return ::access(built.c_str(), F_OK) == 0 ? built : installed;
}

PluginLibrary::~PluginLibrary() {
    if (handle_) ::dlclose(handle_);
}

bool PluginLibrary::open(const std::string& path, std::string& error) {
    // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
    // the plug-in's symbols from libraries loaded later.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* e = ::dlerror();
        error = "cannot load plug-in " + path + ": " + (e ? e : "unknown error");
        return false;
    }
    nameFn_ = reinterpret_cast<PlugInNameFn>(::dlsym(handle_, "sbPlugInName2"));
    factoryFn_ = reinterpret_cast<PlugInFactoryFn>(::dlsym(handle_, "sbPlugInFactory2"));
    // The handle is kept on this failure, and the destructor closes it.
    if (!nameFn_ || !factoryFn_) {
        error = "plug-in " + path + " lacks the entry point " +
                (nameFn_ ? "sbPlugInFactory2" : "sbPlugInName2");
        return false;
    }
    return true;
}

std::string PluginLibrary::name() {
    StringText t;
    nameFn_(&t);
    return t.text;
}

bool PluginLibrary::create(const char* selection, int instance, const HostServiceSet& s,
                           DriverFaces& faces, std::string& error) {
    void* object = nullptr;
    const int index = instance;
    factoryFn_(selection, &index, s.serialPort, s.sky, s.sleeper, s.settings, s.logger,
               s.ioMutex, s.tickCounter, &object);
    if (!object) {
        error = "the plug-in's factory made no driver";
        return false;
    }
    // Cleared only once a driver exists, so a failed create leaves the caller's faces as they
    // were.
    faces = DriverFaces{};
    faces.mount = static_cast<MountDriverInterface*>(object);
    auto* m = faces.mount;
    faces.sync = face<SyncMountInterface>(m, faceid::kSyncMount);
    faces.slew = face<SlewToInterface>(m, faceid::kSlewTo);
    faces.asymmetric = face<AsymmetricalEquatorialInterface>(m, faceid::kAsymmetricalEquatorial);
    faces.openLoop = face<OpenLoopMoveInterface>(m, faceid::kOpenLoopMove);
    faces.tracking = face<TrackingRatesInterface>(m, faceid::kTrackingRates);
    faces.park = face<ParkInterface>(m, faceid::kPark);
    faces.unpark = face<UnparkInterface>(m, faceid::kUnpark);
    faces.settingsDialog = face<ModalSettingsDialogInterface>(
        m, faceid::kModalSettingsDialog);
    faces.serialParams =
        face<SerialPortParams2Interface>(m, faceid::kSerialPortParams2);
    faces.pulseGuide = face<PulseGuideInterface2>(m, faceid::kPulseGuide2);
    return true;
}

void PluginLibrary::destroy(DriverFaces& faces) {
    // Clearing the faces afterwards leaves none dangling, and a second call only deletes null.
    delete faces.mount;
    faces = DriverFaces{};
}

}  // namespace host
