#include "http/client/trusted_roots.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string_view>

namespace tarvo::assets {
extern const std::string_view ca_bundle;
}

namespace tarvo::http::detail {
namespace {

// The trusted roots, parsed once per process from the bundle built into the program and shared
// by every TLS context. Handing curl the bundle as a blob instead would have it copied and
// compared (some 200 KB) for every transfer; the store is installed once per new connection.
X509_STORE* trusted_roots() {
  static X509_STORE* const store = []() -> X509_STORE* {
    X509_STORE* roots = X509_STORE_new();
    if (roots == nullptr) return nullptr;
    BIO* bio =
        BIO_new_mem_buf(assets::ca_bundle.data(), static_cast<int>(assets::ca_bundle.size()));
    STACK_OF(X509_INFO)* infos =
        bio != nullptr ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    int added = 0;
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr && X509_STORE_add_cert(roots, info->x509) == 1) ++added;
    }
    if (infos != nullptr) sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (bio != nullptr) BIO_free(bio);
    if (added == 0) {
      X509_STORE_free(roots);
      roots = nullptr;
    }
    return roots;
  }();
  return store;
}

}  // namespace

bool trusted_roots_readable() {
  return trusted_roots() != nullptr;
}

// Curl's hook on each new TLS context: verify against the built-in roots only.
CURLcode use_trusted_roots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* roots = trusted_roots();
  if (roots == nullptr) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE_up_ref(roots);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
  return CURLE_OK;
}

}  // namespace tarvo::http::detail
