// Installs companion service 2 as a service of the gate user's service manager when it is not
// running: download, checksum, unit file, enable and start, then a ping over its socket until it
// reports itself idle. A running companion is never replaced.
#pragma once

#include <stop_token>
#include <string>

#include "maintenance/companion.h"
#include "maintenance/service_installer.h"
#include "maintenance/version_document.h"

namespace maintenance {

class CompanionInstaller final : public ServiceInstaller {
 public:
  // The companion's program "manless2" in `programsDir` + "orn-embedded/", its unit
  // "manless2.service" in `userUnitDir`. `socket` is the companion's socket exchange; `gateType`
  // goes with every ping.
  CompanionInstaller(InstallerDeps deps, ManlessService2& socket, std::string gateType,
                     const std::string& programsDir, const std::string& userUnitDir);

  // The companion's version document: version, program URL, MD5.
  base::Result<VersionDocument> getVersion(const std::string& url);

  // Pings until the companion answers "idle" (busy answers are waited on without limit); gives
  // up at the fifth failed exchange.
  base::Result<UdsResponsePayload> pingRoutine(const std::string& command, std::stop_token stop);

 private:
  base::Error fetchDownload(std::stop_token stop) override;
  base::Error placeDownload(std::stop_token stop) override;
  std::string unitText() const override;
  // Download, unit, start and ping, again after the restart time until a ping succeeds.
  void installation(std::stop_token stop) override;

  ManlessService2& socket_;
  const std::string gateType_;
};

}  // namespace maintenance
