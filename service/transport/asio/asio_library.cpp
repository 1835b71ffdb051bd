// Boost.Asio and Boost.Beast compiled once, for every target that uses them (they are
// built with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, see
// service/transport/CMakeLists.txt). Without this, each file that includes them would
// compile their non-template code again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
