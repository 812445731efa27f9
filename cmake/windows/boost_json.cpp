// Boost.JSON compiled into the Windows programs (header-only there).
#include <boost/json/src.hpp>
