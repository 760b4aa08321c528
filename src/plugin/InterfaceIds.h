#pragma once
// The names the host asks queryAbstraction for, one per face. The host compares them byte for
// byte, case included, so every caller takes them from here and none writes one out.

namespace faceid {

constexpr const char kSyncMount[] = "com.bisque.TheSkyX.SyncMountInterface/1.0";
constexpr const char kSlewTo[] = "com.bisque.TheSkyX.SlewToInterface/1.0";
constexpr const char kAsymmetricalEquatorial[] =
    "com.bisque.TheSkyX.AsymmetricalEquatorialInterface/1.0";
constexpr const char kOpenLoopMove[] = "com.bisque.TheSkyX.OpenLoopMoveInterface/1.0";
// The pulse-guide face goes by its bare name, with no prefix and no version.
constexpr const char kPulseGuide2[] = "PulseGuideInterface2";
constexpr const char kNeedsRefraction[] = "com.bisque.TheSkyX.NeedsRefractionInterface/1.0";
constexpr const char kModalSettingsDialog[] =
    "com.bisque.TheSkyX.ModalSettingsDialogInterface/1.0";
constexpr const char kGuiEvent[] = "com.bisque.TheSkyX.X2GUIEventInterface/1.0";
constexpr const char kTrackingRates[] = "com.bisque.TheSkyX.TrackingRatesInterface/1.0";
constexpr const char kPark[] = "com.bisque.TheSkyX.ParkInterface/1.0";
constexpr const char kUnpark[] = "com.bisque.TheSkyX.UnparkInterface/1.0";
constexpr const char kLogger[] = "com.bisque.TheSkyX.Components.LoggerInterface/1.0";
constexpr const char kSerialPortParams2[] = "com.bisque.TheSkyX.SerialPortParams2Interface/1.0";
constexpr const char kDriverSlewsToPark[] =
    "com.bisque.TheSkyX.DriverSlewsToParkPositionInterface/1.0";

}  // namespace faceid
