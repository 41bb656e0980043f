// wincrypt.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "transport/address/address.h"
#include "transport/tls/trust/cert_verifier.h"
#include "transport/tls/trust/chain_check.h"
#include "transport/tls/trust/system_trust.h"

namespace corvane::tls {

namespace {

struct StoreCloser {
  void operator()(HCERTSTORE store) const { ::CertCloseStore(store, 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;

struct CertificateFreer {
  void operator()(const CERT_CONTEXT* cert) const { ::CertFreeCertificateContext(cert); }
};
using CertificatePtr = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

std::vector<unsigned char> Encoded(X509* cert) {
  int size = i2d_X509(cert, nullptr);
  if (size <= 0) return {};
  std::vector<unsigned char> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return der;
}

std::wstring Wide(const std::string& text) {
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(std::max(size, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The system's own text for `code`, or its number when it has none.
std::string SystemText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string utf8;
  if (length > 0) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(std::max(size, 0)));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), size, nullptr, nullptr);
  }
  if (text != nullptr) ::LocalFree(text);
  while (!utf8.empty() && std::isspace(static_cast<unsigned char>(utf8.back()))) utf8.pop_back();
  if (utf8.empty()) return fmt::format("system error {:#x}", code);
  return utf8;
}

Error SystemFailure(std::string_view what) {
  return CertificateError(X509_V_ERR_UNSPECIFIED, fmt::format("x509: {}: {}", what, SystemText(::GetLastError())));
}

bool NotYetValid(const CERT_SIMPLE_CHAIN& chain) {
  for (DWORD i = 0; i < chain.cElement; ++i) {
    if (::CertVerifyTimeValidity(nullptr, chain.rgpElement[i]->pCertContext->pCertInfo) < 0) return true;
  }
  return false;
}

// The rejection for the SSL policy's verdict `code`, of the kind OpenSSL
// would give it, so the alert says the same on every platform.
Error Rejection(DWORD code, const CERT_SIMPLE_CHAIN& chain, const std::string& name) {
  switch (static_cast<HRESULT>(code)) {
    case CERT_E_CN_NO_MATCH:
      return CertificateError(transport::ParseIP(name) ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH,
                              fmt::format("x509: certificate is not valid for {}", name));
    case CERT_E_EXPIRED:
      return CertificateError(NotYetValid(chain) ? X509_V_ERR_CERT_NOT_YET_VALID : X509_V_ERR_CERT_HAS_EXPIRED,
                              "x509: " + SystemText(code));
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return CertificateError(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "x509: " + SystemText(code));
    case CERT_E_WRONG_USAGE:
    case CERT_E_PURPOSE:
      return CertificateError(X509_V_ERR_INVALID_PURPOSE, "x509: " + SystemText(code));
    case CERT_E_REVOKED:
      return CertificateError(X509_V_ERR_CERT_REVOKED, "x509: " + SystemText(code));
    case TRUST_E_CERT_SIGNATURE:
      return CertificateError(X509_V_ERR_CERT_SIGNATURE_FAILURE, "x509: " + SystemText(code));
    case TRUST_E_BASIC_CONSTRAINTS:
      return CertificateError(X509_V_ERR_INVALID_CA, "x509: " + SystemText(code));
    default:
      return CertificateError(X509_V_ERR_UNSPECIFIED, "x509: " + SystemText(code));
  }
}

// The system trusts the chain it built; the rules that hold on every
// platform (names never from the common name nor partial wildcards, no weak
// signature or key below the root) are OpenSSL's, over that same chain with
// the root the system chose as its anchor.
Error CheckBuiltChain(const CERT_SIMPLE_CHAIN& built, const std::string& name) {
  std::vector<X509Ptr> chain;
  for (DWORD i = 0; i < built.cElement; ++i) {
    const CERT_CONTEXT* cert = built.rgpElement[i]->pCertContext;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr)
      return CertificateError(X509_V_ERR_UNSPECIFIED, "x509: cannot read the chain the system built");
    chain.push_back(X509Ptr(x509, X509_free));
  }
  if (chain.empty()) return CertificateError(X509_V_ERR_UNSPECIFIED, "x509: the system built an empty chain");
  X509Ptr last = ShareCertificate(chain.back().get());
  X509StorePtr anchor(X509_STORE_new(), X509_STORE_free);
  if (!anchor || X509_STORE_add_cert(anchor.get(), last.get()) != 1) return Error::New("x509: out of memory");
  if (chain.size() > 1) chain.pop_back();
  if (Error err = CheckChain(chain, name, anchor.get(), X509_V_FLAG_PARTIAL_CHAIN)) return err;
  // A chain the system trusts ends on a root, which signs itself. One that
  // stops short of it (no issuer found, and a policy that let that pass) is
  // anchored nowhere.
  if (X509_check_issued(last.get(), last.get()) != X509_V_OK) {
    constexpr int kNoIssuer = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    return CertificateError(kNoIssuer, fmt::format("x509: {}", X509_verify_cert_error_string(kNoIssuer)));
  }
  return {};
}

Error Check(const std::vector<X509Ptr>& chain, const std::string& name) {
  std::vector<unsigned char> leafDER = Encoded(chain[0].get());
  CertificatePtr leaf(
      ::CertCreateCertificateContext(X509_ASN_ENCODING, leafDER.data(), static_cast<DWORD>(leafDER.size())));
  if (!leaf) return SystemFailure("cannot read the server's certificate");
  // The intermediates the server sent, for the engine to build the chain
  // with; it fetches those missing, and roots, as it sees fit.
  StorePtr sent(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!sent) return SystemFailure("cannot hold the chain");
  for (size_t i = 1; i < chain.size(); ++i) {
    std::vector<unsigned char> der = Encoded(chain[i].get());
    // One the system cannot read is left out, as if the server had not sent it.
    ::CertAddEncodedCertificateToStore(sent.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                       CERT_STORE_ADD_ALWAYS, nullptr);
  }
  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!::CertGetCertificateChain(nullptr, leaf.get(), nullptr, sent.get(), &para, 0, nullptr, &built)) {
    return SystemFailure("cannot build the chain");
  }
  ChainPtr builtChain(built);
  if (built->cChain == 0) return CertificateError(X509_V_ERR_UNSPECIFIED, "x509: the system built an empty chain");

  std::wstring serverName = Wide(name);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = serverName.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status)) {
    return SystemFailure("cannot check the chain");
  }
  if (status.dwError != 0) return Rejection(status.dwError, *built->rgpChain[0], name);
  return CheckBuiltChain(*built->rgpChain[0], name);
}

}  // namespace

// The system's chain engine decides what it trusts: it fetches roots on
// demand (a fresh system holds few), and honours the certificates it
// distrusts and the purposes set on single roots, none of which a copy of
// its root store into OpenSSL would show.
Error CheckWithSystemTrust(const std::vector<X509Ptr>& chain, const std::string& name) {
  Error err = Check(chain, name);
  // What OpenSSL queued on the way is told in the error already.
  ERR_clear_error();
  return err;
}

}  // namespace corvane::tls
