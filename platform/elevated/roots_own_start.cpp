// The first function of every program of ours, linked into each one
// (nuvarel_roots_own_start): the dynamic loader runs a program's
// .preinit_array before the initialisers of any shared library it loads,
// so an elevated run has dropped the places and the code the environment
// it was given names before a library reads them (OpenSSL loads the
// configuration OPENSSL_CONF names, and the providers that names, when the
// HTTP library initialises it at load). The C library has not set environ
// yet: the environment is the array the loader passes.
#include "platform/elevated/elevated_env.h"

namespace {

void RootsOwnStart(int, char**, char** envp) { platform::elevated_env::TakeRootsOwnStart(envp); }

[[gnu::section(".preinit_array"), gnu::used]] void (*const kRootsOwnStart)(int, char**, char**) = &RootsOwnStart;

}  // namespace
