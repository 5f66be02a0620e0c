#include "tray/updater/io.h"

namespace cinevo::updater::io {

base::Result<const Table*> table() { return cinevo_updater_io_table(kAbi); }

}  // namespace cinevo::updater::io
