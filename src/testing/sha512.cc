/*
 * Hashes a string or a file's content with SHA-512 through OpenSSL's EVP interface. A small class
 * owns the digest context, is fed in pieces and turns the final digest into lowercase hex.
 */
#include "testing/sha512.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstddef>

#include "base/unique_fd.h"

namespace agent::testing {
namespace {

// A digest fed in pieces.
class Sha512 {
 public:
  Sha512() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha512(), nullptr); }
  ~Sha512() { EVP_MD_CTX_free(ctx_); }
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;

  void Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  // Finalizes the context, so it is called once per object; 64 digest bytes become 128 characters,
  // high nibble first.
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 15];
    }
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::string Sha512Hex(std::string_view data) {
  Sha512 sha;
  sha.Update(data);
  return sha.Hex();
}

std::string Sha512OfFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  Sha512 sha;
  // Reads in 1 MiB pieces; any read error returns "" rather than the digest of a part.
  std::string buf(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) return "";
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return sha.Hex();
}

}  // namespace agent::testing
