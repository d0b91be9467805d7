// Asio, included the one way that compiles here: g++ 12 under C++23 wants <utility> first.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace talvick::core {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
}  // namespace talvick::core
