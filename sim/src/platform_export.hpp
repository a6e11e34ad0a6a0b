// How the client library marks the functions it exports.
#pragma once

#ifdef _WIN32
#define ZENTHO_SIM_EXPORT extern "C" __declspec(dllexport)
#else
#define ZENTHO_SIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif
