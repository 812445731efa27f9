// Boost.URL compiled into the Windows programs (header-only there).
#include <boost/url/src.hpp>
