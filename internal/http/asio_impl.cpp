// The compiled parts of Asio, Asio's SSL support and Beast, built once here
// (separate compilation) instead of in every file that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
