/*
 * Builds the two update-server clients (documents and builds) with their own total and size limits
 * but one shared stall limit, and lends them to the installers.
 */
#include "maintenance/maintenance.h"

#include <chrono>

#include "http/http.h"

namespace maintenance {

Maintenance::Maintenance(MaintenanceDeps deps) : d_(std::move(deps)) {
  // Rounded up so that a stall limit under a second never becomes zero; for example, 1500 ms
  // becomes 2 s.
  const auto stall = std::chrono::ceil<std::chrono::seconds>(d_.timings.downloadStall);
  documentsHttp_ = std::make_unique<api::HttpClient>(d_.timings.updateDocumentLimit, d_.documentMax,
                                                     stall, true);
  buildsHttp_ =
      std::make_unique<api::HttpClient>(d_.timings.updateBuildLimit, d_.buildMax, stall, true);
}

Maintenance::~Maintenance() = default;

void Maintenance::Cancel() {
  documentsHttp_->Cancel();
  buildsHttp_->Cancel();
}

InstallerDeps Maintenance::installerDeps() {
  return InstallerDeps{d_.log,       d_.timings, d_.runner, *documentsHttp_,
                       *buildsHttp_, d_.tasks,   d_.exit};
}

}  // namespace maintenance
