// Asio's and Beast's own functions, compiled once for the whole program. Every target is
// built with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (see
// cmake/kestrelon.cmake), so the files that use them compile only their templates instead
// of the scheduler, the reactor, the HTTP parser and the rest in each file: that is most of
// a sanitized build's time in a file that does a little networking.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
