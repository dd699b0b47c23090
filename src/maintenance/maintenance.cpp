#include "maintenance/maintenance.h"

#include <chrono>

#include "http/http.h"

namespace maintenance {

Maintenance::Maintenance(MaintenanceDeps deps) : d_(std::move(deps)) {
  // Version documents are a few lines; builds are streamed to disk and not held in memory.
  updateHttp = std::make_unique<api::HttpClient>(
      std::chrono::milliseconds(0), std::size_t{1} << 20,
      std::chrono::ceil<std::chrono::seconds>(d_.timings.downloadStall));
}

Maintenance::~Maintenance() = default;

void Maintenance::Cancel() {
  updateHttp->Cancel();
}

InstallerDeps Maintenance::installerDeps() {
  return InstallerDeps{d_.log, d_.timings, d_.runner, *updateHttp, d_.tasks, d_.exit};
}

}  // namespace maintenance
