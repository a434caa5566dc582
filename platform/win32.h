// <windows.h> as the platform files use it: without the parts a program
// seldom needs and without its min and max macros, which would stand in for
// std::min and std::max.
#pragma once

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#endif
