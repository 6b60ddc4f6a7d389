#include "crypto/gcrypt_init.h"

#include <gcrypt.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/console.h"

namespace corvel {
namespace {

// gcry_ecc_mul_point first appeared in 1.9.0.
constexpr const char* kMinimumVersion = "1.9.0";

// The size of the locked pool for keyed handles; it grows on demand.
constexpr int kSecureMemoryBytes = 32 * 1024;

std::once_flag g_once;

void initialise() {
  if (gcry_check_version(kMinimumVersion) == nullptr) {
    std::string line = "crypto: libgcrypt ";
    line += kMinimumVersion;
    line += " or later is needed, found ";
    const char* found = gcry_check_version(nullptr);
    line += found != nullptr ? found : "none";
    line += "\n";
    console_err(line);
    std::abort();
  }
  // Locking the pool may fail without privileges; the pool is then plain
  // memory, which is no worse than the rest of the process, so no warning.
  gcry_control(GCRYCTL_DISABLE_SECMEM_WARN, 0);
  gcry_control(GCRYCTL_INIT_SECMEM, kSecureMemoryBytes, 0);
  gcry_control(GCRYCTL_AUTO_EXPAND_SECMEM, kSecureMemoryBytes, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
}

}  // namespace

void gcrypt_init() { std::call_once(g_once, initialise); }

void gcrypt_fatal(std::string_view operation, unsigned int gcry_error) {
  std::string line = "crypto: ";
  line += operation;
  line += " failed: ";
  const char* text = gcry_strerror(static_cast<gcry_error_t>(gcry_error));
  line += text != nullptr ? text : "unknown error";
  line += "\n";
  console_err(line);
  std::abort();
}

void crypto_fatal(std::string_view message) {
  std::string line = "crypto: ";
  line += message;
  line += "\n";
  console_err(line);
  std::abort();
}

}  // namespace corvel
