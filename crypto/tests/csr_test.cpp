// The certificate signing request, read back by the openssl tool.
#include "crypto/csr.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/random.h"
#include "crypto/tests/cli.h"

namespace vellmark::crypto::csr {
namespace {


using testing_cli::run;
using testing_cli::TempDir;

TEST(CertificateRequest, OpensslVerifiesItAndSeesTheKeyTheSubjectAndNothingElse) {
  const auto key = ed25519::SigningKey::generate();
  const auto pem = certificate_request_pem(key, "vellmark-endpoint");
  ASSERT_TRUE(pem) << pem.error();
  EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_TRUE(pem->ends_with("-----END CERTIFICATE REQUEST-----\n"));

  TempDir dir;
  const auto file = dir.write("request.pem", *pem).string();
  EXPECT_EQ(run("openssl req -verify -noout -in " + testing_cli::quoted(file) + " 2>/dev/null").status, 0);
  const std::string text = run("openssl req -noout -text -in " + testing_cli::quoted(file)).out;
  EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = vellmark-endpoint\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Public Key Algorithm: ED25519"), std::string::npos) << text;
  EXPECT_NE(text.find("Attributes:\n            (none)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ED25519"), std::string::npos) << text;

  // The subject public key is the key's own: its DER ends in the 32 bytes.
  const std::string der_hex = run("openssl req -noout -pubkey -in " + testing_cli::quoted(file) +
                                  " | openssl pkey -pubin -outform DER | od -An -tx1 -v | tr -d ' \\n'")
                                  .out;
  EXPECT_TRUE(der_hex.ends_with(to_hex(key.public_key()))) << der_hex;

  // Ed25519 signatures are deterministic: the same key gives the same request.
  EXPECT_EQ(certificate_request_pem(key, "vellmark-endpoint"), pem);
}

}  // namespace
}  // namespace vellmark::crypto::csr
