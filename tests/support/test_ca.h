// A throw-away certificate authority for tests of HTTPS: an EC key pair, a self-signed CA
// certificate, and server certificates for 127.0.0.1 and localhost that it signs, written as PEM
// files into a folder the test owns. Nothing is ever added to the system's trust store.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace et {

class TestCa {
 public:
  // Makes the CA in `dir` as `name`.crt (the certificate clients are told to trust).
  TestCa(const std::string& dir, const std::string& name) : dir_(dir), name_(name) {
    key_.reset(newKey());
    cert_.reset(newCert(key_.get(), name, nullptr, nullptr, true));
    writeCert(certFile(), cert_.get());
  }

  std::string certFile() const { return dir_ + "/" + name_ + ".crt"; }

  struct Leaf {
    std::string Cert, Key;  // PEM files
  };
  // A server certificate for 127.0.0.1 and localhost, valid for a day.
  Leaf Issue(const std::string& name) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(newKey(), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(newCert(key.get(), name, cert_.get(), key_.get(), false),
                                                     &X509_free);
    Leaf leaf{dir_ + "/" + name + ".crt", dir_ + "/" + name + ".key"};
    writeCert(leaf.Cert, cert.get());
    FILE* f = std::fopen(leaf.Key.c_str(), "wb");
    if (!f || PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      throw std::runtime_error("cannot write " + leaf.Key);
    std::fclose(f);
    return leaf;
  }

 private:
  static EVP_PKEY* newKey() {
    EVP_PKEY* k = EVP_EC_gen("prime256v1");
    if (!k) throw std::runtime_error("EC key generation failed");
    return k;
  }

  static void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  // Self-signed when `issuer` is null.
  static X509* newCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
    static long serial = 1;
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : c;
    if (ca) {
      addExt(c, signer, NID_basic_constraints, "critical,CA:TRUE");
      addExt(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
      addExt(c, signer, NID_subject_key_identifier, "hash");
    } else {
      addExt(c, signer, NID_basic_constraints, "critical,CA:FALSE");
      addExt(c, signer, NID_ext_key_usage, "serverAuth");
      addExt(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      addExt(c, signer, NID_authority_key_identifier, "keyid");
    }
    if (X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
    return c;
  }

  static void writeCert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || PEM_write_X509(f, cert) != 1) throw std::runtime_error("cannot write " + path);
    std::fclose(f);
  }

  std::string dir_, name_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert_{nullptr, &X509_free};
};

}  // namespace et
