// Asio's TLS functions, compiled once beside the clients that use them (the rest of Asio
// is compiled in core/asio_compiled.cpp).
#include <boost/asio/ssl/impl/src.hpp>
