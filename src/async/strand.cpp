#include "async/strand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace async {

namespace asio = boost::asio;

boost::asio::any_io_executor MakeStrand(const asio::any_io_executor& executor) {
  // The io_context executor comes in two types: as given out by the
  // io_context, and with outstanding work tracked (what a work guard or a
  // pending operation holds).
  using Plain = asio::io_context::executor_type;
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (const Plain* plain = executor.target<Plain>()) return asio::make_strand(*plain);
  if (const Tracked* tracked = executor.target<Tracked>())
    return asio::make_strand(asio::require(*tracked, asio::execution::outstanding_work.untracked));
  return asio::make_strand(executor);
}

}  // namespace async
