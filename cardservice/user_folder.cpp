// The user's own folder as the layer finds it. While it is refused (root's
// sudo shell, cron, ssh without a session) the per-card values live in the
// process (the registry keeps the card file in memory); the trace log says
// why, once per process.
#include <mutex>

#include "layer.h"
#include "tl/paths.h"
#include "tllog.h"

namespace tl::drxh {

void NoteUserFolder() {
  static std::once_flag once;
  std::call_once(once, [] {
    const paths::UserDirResult dir = paths::PrepareUserDir();
    if (dir.ok()) return;
    tllogLog("DRXHAT", TLLOG_INFO, "user folder %s refused (%s): per-card values are kept for this process only",
             dir.path.c_str(), paths::UserDirStatusName(dir.status));
  });
}

}  // namespace tl::drxh
