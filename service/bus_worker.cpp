// UNBUILT: replaced by its helper's branch
#include <stdexcept>
#include "bus_worker.h"
namespace qm4170d {
struct BusWorker::State {};
BusWorker::BusWorker(const Config&, const BusConfig&, int, RoundCommitter&, WorkerProgress&) : state_(nullptr) {
  throw std::logic_error("unbuilt");
}
BusWorker::~BusWorker() = default;
void BusWorker::run() {}
void BusWorker::stop() {}
}  // namespace qm4170d
