// Stand-ins for the TLS module that the loader must refuse: built once with another
// interface version (FAKE_TLS_VERSION) and once without the entry function
// (FAKE_TLS_NO_ENTRY).
#include "platform/platform_tls_module.h"

#ifdef FAKE_TLS_NO_ENTRY
extern "C" TUNRO_TLS_EXPORT int tunro_tls_something_else() { return 0; }
#else
namespace {
const TunroTlsInterface kFake = {FAKE_TLS_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}  // namespace

extern "C" TUNRO_TLS_EXPORT const TunroTlsInterface* tunro_tls_interface() { return &kFake; }
#endif
