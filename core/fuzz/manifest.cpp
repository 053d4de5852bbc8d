// Fuzzes the manifest reader: the split at the last line feed, the signature
// line and, behind a valid signature, the JSON. An input whose first byte is
// odd is read as it is (the signature almost never verifies); otherwise the
// rest is taken as the signed part and signed here with a fixed key first,
// so that the JSON reader sees every input. Whatever is accepted must have
// been signed, and must read the same again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/updater.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"

namespace {

namespace ed25519 = vellmark::crypto::ed25519;

const ed25519::SigningKey& key() {
  static const ed25519::SigningKey signing_key = ed25519::SigningKey::from_seed(std::array<std::uint8_t, 32>{7});
  return signing_key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace updater = vellmark::core::updater;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file(rest);
  if ((data[0] & 1) == 0) file += "\n" + vellmark::crypto::base64::encode(key().sign(rest));

  const auto& public_key = key().public_key();
  const auto manifest = updater::read_signed_manifest(file, public_key);
  if (!manifest) return 0;
  const std::string_view message = std::string_view(file).substr(0, file.rfind('\n'));
  if ((data[0] & 1) == 0 && message != rest) __builtin_trap();  // a split before the signature line
  const auto again = updater::read_signed_manifest(file, public_key);
  if (!again || *again != *manifest) __builtin_trap();
  (void)updater::inside_rollout(vellmark::endpoint::uuid::Uuid{}, manifest->rollout);
  return 0;
}
