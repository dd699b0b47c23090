#include "sim/soak_power.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "gpio/chip.h"

namespace sim::soak {
namespace {

namespace fs = std::filesystem;

// The relays of one program: writes stop reaching the world once the program is killed.
class CutChip final : public gpio::Chip {
 public:
  CutChip(std::shared_ptr<gpio::Chip> chip, std::shared_ptr<std::atomic<bool>> cut)
      : chip_(std::move(chip)), cut_(std::move(cut)) {}
  base::Error ConfigureInput(int offset) override { return chip_->ConfigureInput(offset); }
  base::Error ConfigureOutput(int offset, bool level) override {
    return chip_->ConfigureOutput(offset, level);
  }
  base::Result<bool> Read(int offset) override { return chip_->Read(offset); }
  base::Error Write(int offset, bool level) override {
    return cut_->load() ? base::Error() : chip_->Write(offset, level);
  }
  base::Result<std::vector<bool>> ReadLevels(std::span<const int> offsets) override {
    return chip_->ReadLevels(offsets);
  }

 private:
  std::shared_ptr<gpio::Chip> chip_;
  std::shared_ptr<std::atomic<bool>> cut_;
};

// The gate's own files in its working folder (records, card state, settlements), by path; the
// logs, the prompts and the companion's socket are not the program's state.
std::map<fs::path, std::string> Files(const fs::path& folder) {
  std::map<fs::path, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), folder, ec);
    const std::string top = rel.begin()->string();
    if (top == "log_files" || top == "log_STI" || top == "media" || top == "companion") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    out[rel] = content.str();
  }
  return out;
}

// Puts the gate's files back as `then` had them.
void PutBack(const fs::path& folder, const std::map<fs::path, std::string>& then) {
  for (const auto& [rel, content] : Files(folder)) {
    if (!then.contains(rel)) fs::remove(folder / rel);
  }
  for (const auto& [rel, content] : then) {
    fs::create_directories((folder / rel).parent_path());
    std::ofstream(folder / rel, std::ios::binary | std::ios::trunc) << content;
  }
}

}  // namespace

bool StartAgain(SimGate& gate, const std::string& why, const std::function<void()>& whileDown) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (gate.Restart(attempt == 0 ? why
                                  : "start-up ended the program; the service manager starts it "
                                    "again",
                     attempt == 0 ? whileDown : std::function<void()>()))
      return true;
  }
  return false;
}

Power::Power(SimGate& gate) : gate_(gate) {
  gate_.rig().adjustPlatform = [this](control::Platform& p) {
    auto cut = std::make_shared<std::atomic<bool>>(false);
    relaysCut_ = cut;
    p.openGpioChip = [open = p.openGpioChip,
                      cut](const std::string& name) -> base::Result<std::shared_ptr<gpio::Chip>> {
      auto chip = open(name);
      if (!chip) return chip;
      return std::shared_ptr<gpio::Chip>(std::make_shared<CutChip>(*chip, cut));
    };
  };
}

bool Power::Stop(const std::string& why) {
  // The program's one orderly end, as on the service manager's signal: a charge being recorded
  // finishes first. The stop ends the process within its own limit whatever hangs; a stop that
  // does not get there is started again all the same, as the service manager would.
  testing_support::GateRig& rig = gate_.rig();
  rig.controller().Shutdown(0);
  (void)rig.WaitExit(gate_.options().timings.stopLimit + std::chrono::seconds(1));
  return StartAgain(gate_, why);
}

bool Power::Kill(const std::string& why) {
  testing_support::GateRig& rig = gate_.rig();
  cut_->store(true);
  if (relaysCut_) relaysCut_->store(true);
  if (rig.reader) rig.reader->Mute(true);
  rig.companion->Run(false);
  const auto files = Files(rig.dir.path());
  rig.controller().Kill();
  return StartAgain(gate_, why, [&] {
    PutBack(rig.dir.path(), files);
    if (rig.reader) rig.reader->Mute(false);
    rig.companion->Run(true);
    cut_->store(false);
  });
}

}  // namespace sim::soak
