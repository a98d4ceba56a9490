#pragma once
// The one way into the Windows API headers: winsock2 must come before windows.h (which would
// otherwise pull in the old winsock), and the rarely used parts and the min/max macros stay out.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
