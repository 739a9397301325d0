#pragma once
// What the poller tests share: a Maildir in a temporary directory, the
// Maildirs its pollers check on a lane pool, and the first detection taken
// off a poller's channel.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "async/lane_pool.h"
#include "metrics/delivery/maildir_poller.h"
#include "support/process.h"

namespace delivery_test {

class PollerFixture : public ::testing::Test {
 protected:
  // The first thing on `channel`: a detection, or nullopt when it closed empty.
  std::future<std::optional<metrics::delivery::DetectionTime>> receive(
      std::shared_ptr<metrics::delivery::DeliveryChannel> channel) {
    return boost::asio::co_spawn(
        io_,
        [channel]() -> boost::asio::awaitable<std::optional<metrics::delivery::DetectionTime>> {
          auto [ec, t] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
          if (ec) co_return std::nullopt;
          co_return t;
        },
        boost::asio::use_future);
  }

  const std::string kToken = "tok1tok2tok3tok4tok5tok6tok7tok8tok9tok0";
  testsupport::TempDir dir_;
  std::string maildir_ = dir_.File("maildir");
  boost::asio::io_context io_;
  async::LanePool pool_;
  metrics::maildir::Maildirs maildirs_{pool_};
};

}  // namespace delivery_test
