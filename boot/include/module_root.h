// The folders and files of a module root, as the runner lays it out and the image, the virtual
// modem and the loader find them.
#pragma once

namespace vm {

// The application's folder, below the module root and as the firmware names it, and the image file
// in it that a boot starts from (the module's flash).
constexpr const char* kAppFolder = "data/azc/mod";
constexpr const char* kAppPath = "/data/azc/mod/";
constexpr const char* kImageFile = "r2odid.bin";
// The traces a person or a test watches, and the record of how each boot ended in it.
constexpr const char* kTraceFolder = "trace";
constexpr const char* kBootsLog = "boots.log";
// The modem's own memory: its profile, the SMS store, the secure data.
constexpr const char* kModemFolder = "modem";
// The USB0 log port's file.
constexpr const char* kUsb0Log = "usb0.log";

}  // namespace vm
