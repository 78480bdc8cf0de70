// ports: the serial ports of this machine, without a device or an instrument.
#include <cstdio>

#include "commands.h"
#include "serial_ports.h"

namespace qm4170cli {

namespace {

// Keeps a missing attribute apart from an empty one: a missing one becomes null_value(), an empty
// one stays an empty text.
Value text_or_null(const std::optional<std::string>& text) { return text ? text_value(*text) : null_value(); }

}  // namespace

// The fields named here follow the record in run_ports, name for name and in the same order.
const char* const kPortsUsage = R"(usage: qm4170 ports

Lists the serial ports of this machine as sysfs shows them, opening none:
the device, its stable name in /dev/serial/by-id, the driver and, for USB
adapters, the vendor and product ids, manufacturer, product and serial number.
A port whose device node another program holds locked is marked held, with the
holder's process id where the kernel names it. Slots of the serial core without
a UART (most ttyS ports of a PC), consoles and pseudo-terminals are left out.
Fields: device, by_id, driver, vendor_id, product_id, manufacturer, product,
serial_number, held, holder (JSON has null for what a port lacks).

QM4170_PORTS_ROOT names a directory to read instead of / (its sys/ and dev/),
as the tests do. Finding no port is no failure: "no serial ports found", exit
status 0.
)";

// The session parameter is left unnamed because nothing here talks to an instrument; it is there
// for the signature alone.
int run_ports(Session&, Output& out, const Words& words) {
  if (!words.empty()) throw UsageError("wrong arguments; usage: qm4170 ports");
  std::vector<Record> records;
  // Each record carries all ten fields, whatever the port lacks, since the header is taken from
  // the first record and the columns of the others must match it.
  for (const SerialPort& port : list_serial_ports(ports_root())) {
    records.push_back({{"device", text_value(port.device)},
                       {"by_id", text_or_null(port.by_id)},
                       {"driver", text_or_null(port.driver)},
                       {"vendor_id", text_or_null(port.vendor_id)},
                       {"product_id", text_or_null(port.product_id)},
                       {"manufacturer", text_or_null(port.manufacturer)},
                       {"product", text_or_null(port.product)},
                       {"serial_number", text_or_null(port.serial_number)},
                       {"held", flag_value(port.held)},
                       {"holder", port.holder ? int_value(*port.holder) : null_value()}});
  }
  // Written as one result after the loop, so that a table can fit its columns to the longest entry
  // and JSON forms a single array.
  out.records(records);
  if (records.empty()) {
    // Scripts keep a clean standard output ("[]" in JSON).
    if (out.format() == Format::kTable) {
      out.note("no serial ports found");
    } else {
      // For CSV and JSON the message goes to standard error, where it cannot be taken for data.
      std::fputs("no serial ports found\n", stderr);
    }
  }
  return kExitOk;
}

}  // namespace qm4170cli
