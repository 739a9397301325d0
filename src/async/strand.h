#pragma once
// A strand over whatever executor a task was given.
//
// Thread-safety: MakeStrand may be called from any thread.

#include <boost/asio/any_io_executor.hpp>

namespace async {

// A strand that runs on `executor`. When that is an io_context's (as it is
// in the service), the strand is built over the io_context's own executor
// rather than over the polymorphic one: a strand over the polymorphic
// executor does not fit in the small buffer of the any_io_executor that
// carries it, so every copy, query and hand-over of it along a probe's
// steps allocated, and each of its handlers went through the polymorphic
// executor again.
boost::asio::any_io_executor MakeStrand(const boost::asio::any_io_executor& executor);

}  // namespace async
