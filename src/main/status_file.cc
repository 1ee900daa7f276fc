#include "main/status_file.h"

#include "lib/json/canonical.h"
#include "platform/files.h"

namespace veloran::app {

Status write_status(const std::string& temporary, const std::string& target, const json::Value& value) {
  VL_TRY(platform::write_private(temporary, canonical(value)));
  Status renamed = platform::rename_replacing(temporary, target);
  // The name is ours since write_private created it; a failed rename must not leave it.
  if (!renamed.ok()) (void)platform::remove_file(temporary);
  return renamed;
}

}  // namespace veloran::app
