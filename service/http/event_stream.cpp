// UNBUILT: a stand-in until the event stream is built.
#include "event_stream.h"

namespace qm4170d {

struct EventStream::Impl {};

EventStream::EventStream(const std::string&, const std::string&) {}
EventStream::~EventStream() = default;
void EventStream::serve(const HttpRequest&, StreamWriter&) {}
void EventStream::stop() {}

}  // namespace qm4170d
