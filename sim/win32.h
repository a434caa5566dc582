// <windows.h> as the simulator's platform files use it: without the parts a
// program seldom needs and without its min and max macros.
#ifndef SHFW_SIM_WIN32_H
#define SHFW_SIM_WIN32_H

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#endif

#endif
