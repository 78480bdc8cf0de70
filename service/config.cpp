// UNBUILT: replaced by its helper's branch
#include <stdexcept>
#include "config.h"
namespace qm4170d {
Config load_config(const std::string&) { throw std::logic_error("unbuilt"); }
Config parse_config(const std::string&, const std::string&) { throw std::logic_error("unbuilt"); }
}  // namespace qm4170d
