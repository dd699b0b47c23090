/*
 * Streams a file through an OpenSSL digest context in 64 KiB reads, then spells the digest bytes
 * as lower-case hex, two characters per byte.
 */
#include "base/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace base {

Result<std::string> FileDigestHex(const std::string& path, Digest kind) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const EVP_MD* md = kind == Digest::kMD5 ? EVP_md5() : EVP_sha256();
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    ::close(fd);
    return Fail("digest " + path + ": cannot start");
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is retried; any other failure closes the descriptor and reports the
      // errno saved before close could change it.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + ErrnoText(err));
    }
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), sum, &len) != 1) return Fail("digest " + path + ": cannot end");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: a byte 0x3c becomes "3c", so MD5 gives 32 characters and SHA-256 gives
    // 64.
    hex += kHex[sum[i] >> 4];
    hex += kHex[sum[i] & 0x0f];
  }
  return hex;
}

}  // namespace base
