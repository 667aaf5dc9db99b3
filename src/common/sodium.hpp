#pragma once

namespace tovrin::sodium {

// Initialises libsodium once for the whole process; every caller of a libsodium function calls
// this first. Safe to call from any thread, any number of times. Returns false when the library
// could not be initialised.
bool ensure_initialized();

}  // namespace tovrin::sodium
