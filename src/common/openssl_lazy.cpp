// OpenSSL (libssl and the libcrypto it brings), bound on first use: an idle
// DIRECT worker uses neither TLS nor any cipher, and the library's relocated
// tables alone cost each process about 460 KiB (common/lazy_library.hpp).
// The list names every OpenSSL function the program calls.

#include <openssl/opensslv.h>

#include "common/lazy_library.hpp"

// Checks the headers being compiled against, so a build with another major version fails here
// instead of pairing these declarations with libssl.so.3.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the library name below is OpenSSL 3's");

// One X(name) per OpenSSL function; the caller supplies X. Each name is looked up with dlsym on
// the handle of libssl.so.3, which also searches the libcrypto it loads, so a name exported by
// neither ends the process at the first call of any listed function. The backslash after the last
// entry continues the macro onto the blank line that ends it, so every entry can keep the same
// form.
#define PELKO_OPENSSL_FUNCTIONS(X) \
  X(BIO_ctrl) \
  X(BIO_ctrl_pending) \
  X(BIO_free) \
  X(BIO_new_bio_pair) \
  X(BIO_new_file) \
  X(BIO_new_mem_buf) \
  X(BIO_read) \
  X(BIO_write) \
  X(CRYPTO_free) \
  X(CRYPTO_memcmp) \
  X(ERR_clear_error) \
  X(ERR_get_error) \
  X(ERR_lib_error_string) \
  X(ERR_peek_error) \
  X(ERR_peek_last_error) \
  X(ERR_reason_error_string) \
  X(EVP_CIPHER_CTX_ctrl) \
  X(EVP_CIPHER_CTX_free) \
  X(EVP_CIPHER_CTX_new) \
  X(EVP_CIPHER_fetch) \
  X(EVP_CIPHER_get_key_length) \
  X(EVP_CipherFinal_ex) \
  X(EVP_CipherInit_ex2) \
  X(EVP_CipherUpdate) \
  X(EVP_DecryptFinal_ex) \
  X(EVP_DecryptInit_ex) \
  X(EVP_DecryptUpdate) \
  X(EVP_Digest) \
  X(EVP_DigestFinal_ex) \
  X(EVP_DigestInit_ex) \
  X(EVP_DigestUpdate) \
  X(EVP_EncryptFinal_ex) \
  X(EVP_EncryptInit_ex) \
  X(EVP_EncryptUpdate) \
  X(EVP_KDF_CTX_free) \
  X(EVP_KDF_CTX_new) \
  X(EVP_KDF_derive) \
  X(EVP_KDF_fetch) \
  X(EVP_MAC_CTX_free) \
  X(EVP_MAC_CTX_new) \
  X(EVP_MAC_fetch) \
  X(EVP_MAC_final) \
  X(EVP_MAC_init) \
  X(EVP_MAC_update) \
  X(EVP_MD_CTX_free) \
  X(EVP_MD_CTX_new) \
  X(EVP_MD_fetch) \
  X(EVP_PKEY_CTX_free) \
  X(EVP_PKEY_CTX_new) \
  X(EVP_PKEY_derive) \
  X(EVP_PKEY_derive_init) \
  X(EVP_PKEY_derive_set_peer) \
  X(EVP_PKEY_free) \
  X(EVP_PKEY_get_raw_public_key) \
  X(EVP_PKEY_is_a) \
  X(EVP_PKEY_new_raw_private_key) \
  X(EVP_PKEY_new_raw_public_key) \
  X(EVP_md5) \
  X(OPENSSL_cleanse) \
  X(OSSL_PARAM_construct_end) \
  X(OSSL_PARAM_construct_octet_string) \
  X(OSSL_PARAM_construct_size_t) \
  X(OSSL_PARAM_construct_utf8_string) \
  X(PEM_read_bio_Parameters) \
  X(PEM_read_bio_PrivateKey) \
  X(PEM_read_bio_X509) \
  X(PEM_read_bio_X509_AUX) \
  X(RAND_bytes) \
  X(SSL_CTX_clear_options) \
  X(SSL_CTX_ctrl) \
  X(SSL_CTX_free) \
  X(SSL_CTX_get_cert_store) \
  X(SSL_CTX_get_default_passwd_cb) \
  X(SSL_CTX_get_default_passwd_cb_userdata) \
  X(SSL_CTX_get_ex_data) \
  X(SSL_CTX_get_verify_callback) \
  X(SSL_CTX_get_verify_mode) \
  X(SSL_CTX_load_verify_locations) \
  X(SSL_CTX_new) \
  X(SSL_CTX_set0_tmp_dh_pkey) \
  X(SSL_CTX_set_default_passwd_cb) \
  X(SSL_CTX_set_default_passwd_cb_userdata) \
  X(SSL_CTX_set_default_verify_paths) \
  X(SSL_CTX_set_ex_data) \
  X(SSL_CTX_set_options) \
  X(SSL_CTX_set_verify) \
  X(SSL_CTX_set_verify_depth) \
  X(SSL_CTX_use_PrivateKey) \
  X(SSL_CTX_use_PrivateKey_file) \
  X(SSL_CTX_use_certificate) \
  X(SSL_CTX_use_certificate_ASN1) \
  X(SSL_CTX_use_certificate_chain_file) \
  X(SSL_CTX_use_certificate_file) \
  X(SSL_accept) \
  X(SSL_connect) \
  X(SSL_ctrl) \
  X(SSL_free) \
  X(SSL_get_SSL_CTX) \
  X(SSL_get_error) \
  X(SSL_get_ex_data) \
  X(SSL_get_ex_data_X509_STORE_CTX_idx) \
  X(SSL_get_shutdown) \
  X(SSL_get_verify_callback) \
  X(SSL_get_verify_mode) \
  X(SSL_new) \
  X(SSL_read) \
  X(SSL_set1_host) \
  X(SSL_set_bio) \
  X(SSL_set_ex_data) \
  X(SSL_set_hostflags) \
  X(SSL_set_verify) \
  X(SSL_set_verify_depth) \
  X(SSL_shutdown) \
  X(SSL_write) \
  X(TLS_client_method) \
  X(TLS_method) \
  X(TLS_server_method) \
  X(X509_STORE_CTX_get_current_cert) \
  X(X509_STORE_CTX_get_error_depth) \
  X(X509_STORE_CTX_get_ex_data) \
  X(X509_STORE_add_cert) \
  X(X509_check_host) \
  X(X509_check_ip_asc) \
  X(X509_free) \
  X(d2i_PrivateKey_bio) \

// The list passes one argument per entry; this adds the library tag "openssl" that
// PELKO_LAZY_FUNCTION takes first.
#define PELKO_OPENSSL_FUNCTION(name) PELKO_LAZY_FUNCTION(openssl, name)

// The name given here must be OpenSSL 3's, as the static_assert above requires.
PELKO_LAZY_LIBRARY(openssl, "libssl.so.3", PELKO_OPENSSL_FUNCTIONS, PELKO_OPENSSL_FUNCTION)
