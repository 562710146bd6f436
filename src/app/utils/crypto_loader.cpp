// libcrypto and libcrypt, opened on first use rather than by the dynamic
// linker at start-up.
//
// obrelinctl is run by scripts every few seconds, and most of its
// sub-commands never hash or encrypt anything; mapping and relocating
// libcrypto took more time than everything else `--help` does. Each function
// below has the library's own prototype (the compiler checks it against the
// header) and forwards to the real symbol, looked up once. The libraries are
// opened by their versioned names, as the dynamic linker would have, and stay
// loaded for the life of the process.
//
// Windows links OpenSSL statically and has no libcrypt: nothing to defer.
#ifndef _WIN32

#include <crypt.h>
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Without its cryptography the program cannot do what it was asked, and no
// caller can be given a sensible value instead: say why and stop, as the
// dynamic linker would have done at start-up.
[[noreturn]] void missing(const char* what) {
  // Followed on the same line by `what`, which is a library's file name when it could not be
  // opened and a function's name when the library lacks it. The pieces go straight to the
  // descriptor because abort() need not flush stdio buffers, and `sizeof head - 1` leaves out the
  // terminating zero. A failed write is ignored: there is nowhere else to report it.
  static const char head[] = "obrelin : bibliothèque indisponible : ";
  (void)!::write(STDERR_FILENO, head, sizeof head - 1);
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, "\n", 1);
  // No destructor or atexit handler runs from here, so whatever the process had under way stays as
  // it is. open_library and symbol count on this call not returning: it is what lets them promise
  // a non-null result to callers that do not test it.
  std::abort();
}

// Returns a handle that is never null, since a failed open ends in missing. The handle must not be
// passed to dlclose: the wrappers keep addresses inside the library in their static `real`
// pointers, and those would dangle after an unload.
void* open_library(const char* soname) {
  // RTLD_NOW resolves the library's references while it is being opened, so one that cannot be
  // fully linked is reported here and not in the middle of a later call. RTLD_LOCAL keeps its
  // names out of the scope used to link libraries loaded afterwards; the wrappers do not need them
  // there, as they search through the handle.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) missing(soname);
  return lib;
}

// The static is set by the first call and reused by later ones; when several threads arrive
// together, the language makes one of them open the library while the others wait. The macros take
// this function by name and call it inside the set-up of each wrapper's own static, so starting
// the program opens nothing.
void* libcrypto() {
  static void* const lib = open_library("libcrypto.so.3");
  return lib;
}

// Kept apart from libcrypto so that each library is opened by its own wrappers alone: hashing a
// password through crypt_r does not make this code open libcrypto, and the reverse holds too.
void* libcrypt() {
  static void* const lib = open_library("libcrypt.so.1");
  return lib;
}

// Searches through the given handle and not the program's global scope, where the wrapper of the
// same name could be found instead and would then call itself without end. A missing function is
// noticed at the first call of its wrapper, not when the library is opened, so a library lacking
// one function still serves the others.
void* symbol(void* lib, const char* name) {
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) missing(name);
  return sym;
}

}  // namespace

// The empty last argument leaves out the exception specification. `params` and `args` are each
// passed in their own parentheses, which keeps the commas inside from splitting them into more
// macro arguments; a function without parameters takes (void) and (). The names in `args` must
// repeat those in `params` in the same order, because the compiler cannot notice two swapped
// arguments of the same type.
#define OBRELIN_DEFER(lib, ret, name, params, args) OBRELIN_DEFER_WITH(lib, ret, name, params, args, )
// glibc marks its own C functions as not throwing; a definition must say the same.
#define OBRELIN_DEFER_NOTHROW(lib, ret, name, params, args) OBRELIN_DEFER_WITH(lib, ret, name, params, args, noexcept)
// For RAND_bytes this defines int RAND_bytes(unsigned char* buf, int num), whose body ends in
// `return real(buf, num);`. C linkage gives the wrapper the very symbol that callers of the
// OpenSSL header refer to, so they need no change. decltype takes the pointer type from the
// header's declaration, and #name turns the same word into the string to look up. Each wrapper has
// its own static `real`, so the search happens at its first call and later calls only go through
// the pointer. `return` also suits the void functions, since `real` then returns void as well.
#define OBRELIN_DEFER_WITH(lib, ret, name, params, args, exceptions)                    \
  extern "C" ret name params exceptions {                                               \
    static const auto real = reinterpret_cast<decltype(&::name)>(symbol(lib(), #name)); \
    return real args;                                                                   \
  }

// clang-format off
OBRELIN_DEFER(libcrypto, int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len))
OBRELIN_DEFER(libcrypto, void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
OBRELIN_DEFER(libcrypto, int, RAND_bytes, (unsigned char* buf, int num), (buf, num))

OBRELIN_DEFER(libcrypto, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
OBRELIN_DEFER(libcrypto, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX* c), (c))
OBRELIN_DEFER(libcrypto, int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX* c, int type, int arg, void* ptr), (c, type, arg, ptr))
OBRELIN_DEFER(libcrypto, EVP_CIPHER*, EVP_CIPHER_fetch, (OSSL_LIB_CTX* ctx, const char* alg, const char* props), (ctx, alg, props))
OBRELIN_DEFER(libcrypto, void, EVP_CIPHER_free, (EVP_CIPHER* cipher), (cipher))
OBRELIN_DEFER(libcrypto, int, EVP_EncryptInit_ex2,
              (EVP_CIPHER_CTX* c, const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv, const OSSL_PARAM params[]),
              (c, cipher, key, iv, params))
OBRELIN_DEFER(libcrypto, int, EVP_EncryptUpdate, (EVP_CIPHER_CTX* c, unsigned char* out, int* outl, const unsigned char* in, int inl),
              (c, out, outl, in, inl))
OBRELIN_DEFER(libcrypto, int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX* c, unsigned char* out, int* outl), (c, out, outl))
OBRELIN_DEFER(libcrypto, int, EVP_DecryptInit_ex2,
              (EVP_CIPHER_CTX* c, const EVP_CIPHER* cipher, const unsigned char* key, const unsigned char* iv, const OSSL_PARAM params[]),
              (c, cipher, key, iv, params))
OBRELIN_DEFER(libcrypto, int, EVP_DecryptUpdate, (EVP_CIPHER_CTX* c, unsigned char* out, int* outl, const unsigned char* in, int inl),
              (c, out, outl, in, inl))
OBRELIN_DEFER(libcrypto, int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX* c, unsigned char* out, int* outl), (c, out, outl))

OBRELIN_DEFER(libcrypto, const EVP_MD*, EVP_sha256, (void), ())
OBRELIN_DEFER(libcrypto, EVP_MD*, EVP_MD_fetch, (OSSL_LIB_CTX* ctx, const char* alg, const char* props), (ctx, alg, props))
OBRELIN_DEFER(libcrypto, void, EVP_MD_free, (EVP_MD* md), (md))
OBRELIN_DEFER(libcrypto, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
OBRELIN_DEFER(libcrypto, void, EVP_MD_CTX_free, (EVP_MD_CTX* c), (c))
OBRELIN_DEFER(libcrypto, int, EVP_Digest,
              (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl),
              (data, count, md, size, type, impl))
OBRELIN_DEFER(libcrypto, int, EVP_DigestInit_ex, (EVP_MD_CTX* c, const EVP_MD* type, ENGINE* impl), (c, type, impl))
OBRELIN_DEFER(libcrypto, int, EVP_DigestInit_ex2, (EVP_MD_CTX* c, const EVP_MD* type, const OSSL_PARAM params[]), (c, type, params))
OBRELIN_DEFER(libcrypto, int, EVP_DigestUpdate, (EVP_MD_CTX* c, const void* d, size_t cnt), (c, d, cnt))
OBRELIN_DEFER(libcrypto, int, EVP_DigestFinal_ex, (EVP_MD_CTX* c, unsigned char* md, unsigned int* s), (c, md, s))
OBRELIN_DEFER(libcrypto, int, EVP_DigestSignInit_ex,
              (EVP_MD_CTX* c, EVP_PKEY_CTX** pctx, const char* mdname, OSSL_LIB_CTX* libctx, const char* props, EVP_PKEY* pkey,
               const OSSL_PARAM params[]),
              (c, pctx, mdname, libctx, props, pkey, params))
OBRELIN_DEFER(libcrypto, int, EVP_DigestSign,
              (EVP_MD_CTX* c, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen), (c, sig, siglen, tbs, tbslen))
OBRELIN_DEFER(libcrypto, int, EVP_DigestVerifyInit_ex,
              (EVP_MD_CTX* c, EVP_PKEY_CTX** pctx, const char* mdname, OSSL_LIB_CTX* libctx, const char* props, EVP_PKEY* pkey,
               const OSSL_PARAM params[]),
              (c, pctx, mdname, libctx, props, pkey, params))
OBRELIN_DEFER(libcrypto, int, EVP_DigestVerify,
              (EVP_MD_CTX* c, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen), (c, sig, siglen, tbs, tbslen))

OBRELIN_DEFER(libcrypto, EVP_MAC*, EVP_MAC_fetch, (OSSL_LIB_CTX* ctx, const char* alg, const char* props), (ctx, alg, props))
OBRELIN_DEFER(libcrypto, void, EVP_MAC_free, (EVP_MAC* mac), (mac))
OBRELIN_DEFER(libcrypto, EVP_MAC_CTX*, EVP_MAC_CTX_new, (EVP_MAC* mac), (mac))
OBRELIN_DEFER(libcrypto, void, EVP_MAC_CTX_free, (EVP_MAC_CTX* c), (c))
OBRELIN_DEFER(libcrypto, int, EVP_MAC_CTX_set_params, (EVP_MAC_CTX* c, const OSSL_PARAM params[]), (c, params))
OBRELIN_DEFER(libcrypto, int, EVP_MAC_init, (EVP_MAC_CTX* c, const unsigned char* key, size_t keylen, const OSSL_PARAM params[]),
              (c, key, keylen, params))
OBRELIN_DEFER(libcrypto, int, EVP_MAC_update, (EVP_MAC_CTX* c, const unsigned char* data, size_t len), (c, data, len))
OBRELIN_DEFER(libcrypto, int, EVP_MAC_final, (EVP_MAC_CTX* c, unsigned char* out, size_t* outl, size_t outsize), (c, out, outl, outsize))

OBRELIN_DEFER(libcrypto, EVP_PKEY*, EVP_PKEY_new_raw_private_key, (int type, ENGINE* e, const unsigned char* priv, size_t len),
              (type, e, priv, len))
OBRELIN_DEFER(libcrypto, EVP_PKEY*, EVP_PKEY_new_raw_public_key, (int type, ENGINE* e, const unsigned char* pub, size_t len),
              (type, e, pub, len))
OBRELIN_DEFER(libcrypto, int, EVP_PKEY_get_raw_private_key, (const EVP_PKEY* pkey, unsigned char* priv, size_t* len), (pkey, priv, len))
OBRELIN_DEFER(libcrypto, int, EVP_PKEY_get_raw_public_key, (const EVP_PKEY* pkey, unsigned char* pub, size_t* len), (pkey, pub, len))
OBRELIN_DEFER(libcrypto, void, EVP_PKEY_free, (EVP_PKEY* pkey), (pkey))
OBRELIN_DEFER(libcrypto, EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_pkey, (OSSL_LIB_CTX* libctx, EVP_PKEY* pkey, const char* props),
              (libctx, pkey, props))
OBRELIN_DEFER(libcrypto, EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_name, (OSSL_LIB_CTX* libctx, const char* name, const char* props),
              (libctx, name, props))
OBRELIN_DEFER(libcrypto, void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX* c), (c))
OBRELIN_DEFER(libcrypto, int, EVP_PKEY_keygen_init, (EVP_PKEY_CTX* c), (c))
OBRELIN_DEFER(libcrypto, int, EVP_PKEY_generate, (EVP_PKEY_CTX* c, EVP_PKEY** ppkey), (c, ppkey))
OBRELIN_DEFER(libcrypto, int, EVP_PKEY_derive_init, (EVP_PKEY_CTX* c), (c))
OBRELIN_DEFER(libcrypto, int, EVP_PKEY_derive_set_peer, (EVP_PKEY_CTX* c, EVP_PKEY* peer), (c, peer))
OBRELIN_DEFER(libcrypto, int, EVP_PKEY_derive, (EVP_PKEY_CTX* c, unsigned char* key, size_t* keylen), (c, key, keylen))

OBRELIN_DEFER(libcrypto, OSSL_PARAM, OSSL_PARAM_construct_end, (void), ())
OBRELIN_DEFER(libcrypto, OSSL_PARAM, OSSL_PARAM_construct_size_t, (const char* key, size_t* buf), (key, buf))
OBRELIN_DEFER(libcrypto, OSSL_PARAM, OSSL_PARAM_construct_utf8_string, (const char* key, char* buf, size_t bsize), (key, buf, bsize))

OBRELIN_DEFER_NOTHROW(libcrypt, char*, crypt_r, (const char* phrase, const char* setting, struct crypt_data* data), (phrase, setting, data))
OBRELIN_DEFER_NOTHROW(libcrypt, char*, crypt_gensalt_rn,
              (const char* prefix, unsigned long count, const char* rbytes, int nrbytes, char* output, int output_size),
              (prefix, count, rbytes, nrbytes, output, output_size))
// clang-format on

#endif  // _WIN32
