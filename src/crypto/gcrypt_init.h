// One-time initialisation of libgcrypt, shared by every primitive.
#pragma once

#include <string_view>

namespace corvel {

// Initialises libgcrypt once per process (version check, a pool of secure
// memory without warnings, initialisation finished). Thread-safe; every
// primitive in src/crypto calls it before its first libgcrypt call.
void gcrypt_init();

// A libgcrypt call failed on valid input: a broken invariant. Prints one line
// on standard error naming the operation and libgcrypt's error text, then ends
// the process.
[[noreturn]] void gcrypt_fatal(std::string_view operation, unsigned int gcry_error);

// A caller of the crypto layer broke a documented precondition. Prints the
// line on standard error, then ends the process.
[[noreturn]] void crypto_fatal(std::string_view message);

}  // namespace corvel
