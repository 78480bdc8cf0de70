#include "serial_ports.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

namespace qm4170cli {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute, without its line end.
std::optional<std::string> attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0) line.pop_back();
  return line;
}

// The last part of a link's target: the name of a driver or a bus.
std::optional<std::string> link_name(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  if (error) return std::nullopt;
  return target.filename().string();
}

// The device that carries the port. The serial core puts a port and a
// controller device of its own (bus "serial-base", drivers "port" and "ctrl")
// between a UART and its tty; the driver worth naming is the one above them.
fs::path hardware(fs::path device) {
  while (link_name(device / "subsystem") == "serial-base") device = device.parent_path();
  return device;
}

// The USB device of a port: the first directory up that has an idVendor. All
// its attributes come from that one directory, never from a hub further up.
std::optional<fs::path> usb_device(fs::path device, const fs::path& top) {
  for (; device != top && device.has_relative_path(); device = device.parent_path()) {
    if (fs::exists(device / "idVendor")) return device;
  }
  return std::nullopt;
}

// udev's stable names by the device node they lead to; the first by name
// where a node has several.
std::map<fs::path, std::string> stable_names(const fs::path& root) {
  const fs::path dir = root / "dev/serial/by-id";
  std::error_code error;
  std::vector<fs::path> links;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) links.push_back(entry.path());
  std::sort(links.begin(), links.end());
  std::map<fs::path, std::string> names;
  for (const fs::path& link : links) {
    const fs::path target = fs::read_symlink(link, error);
    if (error) continue;
    // udev writes relative links ("../../ttyUSB0"); an absolute one is taken within the root.
    const fs::path node = target.is_absolute() ? root / target.relative_path() : dir / target;
    names.emplace(node.lexically_normal(), "/dev/serial/by-id/" + link.filename().string());
  }
  return names;
}

struct Lock {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
  long pid = 0;
};

// The kernel's table of locks, one a line: "1: FLOCK  ADVISORY  WRITE 4242
// fe:00:1234 0 EOF" (device numbers in hex, then the inode). A line
// "1: -> FLOCK ..." is a process waiting for the lock above it, not a holder.
std::vector<Lock> read_locks(const fs::path& file) {
  std::vector<Lock> locks;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    Lock lock;
    if (!(fields >> number >> kind) || kind == "->") continue;
    if (!(fields >> mode >> access >> lock.pid >> where)) continue;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &lock.major, &lock.minor, &lock.inode) == 3) locks.push_back(lock);
  }
  return locks;
}

// A lock of any kind on the node marks the port held. The kernel shows no
// process id for an open file description's lock (-1), nor for a holder
// outside this process's namespace (0).
void mark_holder(SerialPort& port, const fs::path& node, const std::vector<Lock>& locks) {
  struct stat node_stat {};
  if (stat(node.c_str(), &node_stat) != 0) return;
  for (const Lock& lock : locks) {
    if (lock.major == major(node_stat.st_dev) && lock.minor == minor(node_stat.st_dev) &&
        lock.inode == node_stat.st_ino) {
      port.held = true;
      if (lock.pid > 0) port.holder = lock.pid;
      return;
    }
  }
}

// "ttyS10" as ("ttyS", 10), so that ttyS2 comes before it.
std::pair<std::string, long> natural_key(const std::string& name) {
  const std::size_t digits = name.find_last_not_of("0123456789") + 1;
  return {name.substr(0, digits), std::strtol(name.c_str() + digits, nullptr, 10)};
}

}  // namespace

fs::path ports_root() {
  const char* root = std::getenv(kPortsRootVariable);
  return root != nullptr && *root != '\0' ? fs::path(root) : fs::path("/");
}

std::vector<SerialPort> list_serial_ports(const fs::path& root, const fs::path& locks) {
  const fs::path ttys = root / "sys/class/tty";
  std::error_code error;
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(ttys, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return natural_key(a) < natural_key(b); });
  const std::map<fs::path, std::string> by_id = stable_names(root);
  const std::vector<Lock> held = read_locks(locks);
  const fs::path top = fs::weakly_canonical(root / "sys/devices", error);
  std::vector<SerialPort> ports;
  for (const std::string& name : names) {
    const fs::path tty = ttys / name;
    // Consoles and pseudo-terminals have no device behind them; a slot of the
    // serial core without a UART has the type 0 (unknown).
    const fs::path device = fs::canonical(tty / "device", error);
    if (error || attribute(tty / "type") == "0") continue;
    std::string node_name = name;  // sysfs writes a '/' in a node's name as '!'
    std::replace(node_name.begin(), node_name.end(), '!', '/');
    const fs::path node = (root / "dev" / node_name).lexically_normal();
    SerialPort port;
    port.device = "/dev/" + node_name;
    if (const auto found = by_id.find(node); found != by_id.end()) port.by_id = found->second;
    port.driver = link_name(hardware(device) / "driver");
    if (const std::optional<fs::path> usb = usb_device(device, top)) {
      port.vendor_id = attribute(*usb / "idVendor");
      port.product_id = attribute(*usb / "idProduct");
      port.manufacturer = attribute(*usb / "manufacturer");
      port.product = attribute(*usb / "product");
      port.serial_number = attribute(*usb / "serial");
    }
    mark_holder(port, node, held);
    ports.push_back(std::move(port));
  }
  return ports;
}

}  // namespace qm4170cli
