// Boost.URL's compiled part, for a build without the system's Boost libraries.
#include <boost/url/src.hpp>
