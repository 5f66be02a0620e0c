// The updater's table in a build without an HTTPS client, a signature check and an archive
// reader (the Windows build today): every call through it fails with a message saying so.
#include "tray/updater/io.h"

namespace cinevo::updater::io {

base::Result<const Table*> table() {
  return base::fail("this build has no HTTPS client, signature check or archive reader");
}

}  // namespace cinevo::updater::io
