// Boost.URL is compiled here rather than linked from the system's
// libboost_url.a. One of its files includes <iostream> without using it, and
// a program that includes <iostream> anywhere builds the standard streams and
// the locale at every start (some twenty page faults, about half a
// millisecond for every hook run). Its include guard is set first so that the
// header is skipped; a file that does use std::cout includes <iostream> and
// brings the streams back itself.
#include <ostream>
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
