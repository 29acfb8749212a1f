// The port list from udev: the "tty" devices that sit on real hardware.
#include <libudev.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "serial/PortList.h"

namespace kestrava {
namespace {

// The overloads let one deleter serve the three udev handle types: the pointer's type picks the
// matching unref call.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// A missing attribute reads as "". The result is a string of its own, so it stays valid after the
// device is released.
std::string Attribute(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  return value ? Trimmed(value) : std::string();
}

}  // namespace

void ForEachSerialPort(const std::function<void(const PortInfo&)>& add) {
  const UdevPtr<udev> context(udev_new());
  // Without a udev context the listing ends with no ports and no exception; the enumeration below
  // does the same.
  if (!context) return;
  const UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
  if (!enumeration) return;
  // The filter has to be in place before the scan, which collects only what matches it.
  udev_enumerate_add_match_subsystem(enumeration.get(), "tty");
  udev_enumerate_scan_devices(enumeration.get());

  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get())) {
    const UdevPtr<udev_device> device(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    // A device can be unplugged between the scan and this lookup; it is skipped and the rest are
    // still listed.
    if (!device) continue;
    // Virtual consoles and pseudo-terminals have no parent device.
    if (udev_device_get_parent(device.get()) == nullptr) continue;
    const char* node = udev_device_get_devnode(device.get());
    const char* sysName = udev_device_get_sysname(device.get());
    if (node == nullptr || sysName == nullptr) continue;
    if (IsUnbackedLegacyPort(sysName, udev_device_get_sysattr_value(device.get(), "type"))) {
      continue;
    }

    PortInfo info;
    info.path = node;
    // The parent lookups answer objects owned by `device`: not released here.
    if (udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device")) {
      // These come from the USB device above the tty, not from the tty itself. A port with no such
      // parent keeps all five empty and is described as "Serial port".
      info.manufacturer = Attribute(usb, "manufacturer");
      info.product = Attribute(usb, "product");
      info.vendorId = Attribute(usb, "idVendor");
      info.productId = Attribute(usb, "idProduct");
      info.serialNumber = Attribute(usb, "serial");
    }
    // Comes after the fields are filled, since the text is built from them: product "CP2102" with
    // ids 10c4 and ea60 gives "CP2102 (10c4:ea60)".
    info.description = DescribePort(info);
    add(info);
  }
}

}  // namespace kestrava
