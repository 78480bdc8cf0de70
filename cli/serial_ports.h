// The serial ports of this machine, as sysfs and udev's stable links show
// them. Nothing here opens a port: opening a tty raises its DTR and RTS lines
// (and closing drops them), which resets boards and keys RS-485 transceivers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm4170cli {

struct SerialPort {
  std::string device;                 // "/dev/ttyUSB0"
  std::optional<std::string> by_id;   // "/dev/serial/by-id/usb-..."
  std::optional<std::string> driver;  // the hardware's driver: "ftdi_sio", "cdc_acm", "serial"
  // The USB device's attributes, for USB adapters.
  std::optional<std::string> vendor_id;
  std::optional<std::string> product_id;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  // Another program holds a lock on the device node; the holder's process id
  // where the kernel names it.
  bool held = false;
  std::optional<long> holder;
};

// The variable that names a directory to read instead of / (its sys/ and
// dev/), for tests on a made-up machine.
inline constexpr const char* kPortsRootVariable = "QM4170_PORTS_ROOT";

// $QM4170_PORTS_ROOT, or "/".
std::filesystem::path ports_root();

// The ports under `root`, in natural order (ttyS2 before ttyS10). Slots of the
// serial core without a UART, consoles and pseudo-terminals are left out.
// Locks are looked up in `locks` (the kernel's /proc/locks), which lists the
// locks on every file, those on a made-up machine's nodes too.
std::vector<SerialPort> list_serial_ports(const std::filesystem::path& root,
                                          const std::filesystem::path& locks = "/proc/locks");

}  // namespace qm4170cli
