// UNBUILT: replaced by its helper's branch
#include <stdexcept>
#include "store.h"
namespace qm4170d {
Store::Store(const std::string&, const std::string&) { throw std::logic_error("unbuilt"); }
Store::~Store() = default;
void Store::commit(Round&) {}
std::vector<Reading> Store::readings_after(std::int64_t, std::size_t) const { return {}; }
std::int64_t Store::newest_seq() const { return 0; }
std::optional<std::int64_t> Store::sink_position(const std::string&) const { return {}; }
void Store::set_sink_position(const std::string&, std::int64_t) {}
std::int64_t Store::apply_retention(const Retention&, std::int64_t) { return 0; }
void Store::add_to_counter(const std::string&, std::int64_t) {}
}  // namespace qm4170d
