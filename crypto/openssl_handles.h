#pragma once
// Owning handles for the OpenSSL objects this code makes: each frees its
// object with OpenSSL's own free function when it goes, and holds nothing
// when OpenSSL's constructor returned null.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <memory>

namespace vellmark::crypto::openssl {

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

template <typename T, auto Free>
using Handle = std::unique_ptr<T, FreeWith<Free>>;

using Pkey = Handle<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtx = Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Kdf = Handle<EVP_KDF, EVP_KDF_free>;
using KdfCtx = Handle<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Bn = Handle<BIGNUM, BN_free>;
using BnCtx = Handle<BN_CTX, BN_CTX_free>;
using Bio = Handle<BIO, BIO_free>;
using Cert = Handle<X509, X509_free>;
using CertRequest = Handle<X509_REQ, X509_REQ_free>;

}  // namespace vellmark::crypto::openssl
