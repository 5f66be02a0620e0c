/*
 * Inflates a zlib-compressed embedded asset into a string of its declared size.
 */
#include "platform/context.h"

#include <zlib.h>

namespace cinevo::platform {

base::Result<std::string> asset_text(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  uLongf out_len = static_cast<uLongf>(out.size());
  const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len, asset.data,
                            static_cast<uLong>(asset.compressed_size));
  // A stream that ends short of asset.size still gives Z_OK, hence both checks.
  if (rc != Z_OK || out_len != asset.size) return base::fail("asset", zError(rc));
  return out;
}

}  // namespace cinevo::platform
