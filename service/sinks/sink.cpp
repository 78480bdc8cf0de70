// UNBUILT: replaced by its helper's branch
#include <stdexcept>
#include "sinks/sink.h"
namespace qm4170d {
std::unique_ptr<Sink> make_sink(const SinkConfig&, const std::string&) { throw std::logic_error("unbuilt"); }
}  // namespace qm4170d
