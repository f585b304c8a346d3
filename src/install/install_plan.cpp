/*
 * Derives the install stage's plan as plain data from PlanInputs. It gives the registration paths
 * under the client folder, and one step per component with its archive, extraction folder,
 * Setup.exe path and arguments, wait files and archive options. Small helpers supply the Setup
 * arguments and the ClientType value.
 */
#include "src/install/install_plan.h"

#include "common/environment.h"
#include "common/utils.h"

namespace install {

std::vector<std::wstring> SetupArguments(int32_t create_service) {
  CommandLineArgs args = {
      {"install", "1"},
      {"no-create-desktop-link", "1"},
      {"no-create-start-menu-link", "1"},
  };
  // Only exactly 0 adds the flag; the default 1 or any other value leaves it out.
  if (create_service == 0) args["no-create-service"] = "";
  std::vector<std::wstring> argv;
  // Each entry becomes two argv items: "--key", then its value, which may be empty.
  for (const auto& [key, value] : args) {
    argv.push_back(L"--" + utils::Utf8ToWide(key));
    argv.push_back(utils::Utf8ToWide(value));
  }
  return argv;
}

int32_t ClientTypeFor(const std::vector<data::Component>& components) {
  bool box = false, image = false;
  for (const data::Component& c : components) {
    box = box || c.type == ComponentType::kBox;
    image = image || c.type == ComponentType::kImage;
  }
  // For example, a kBox and a kImage component give 0; only kBox, or no components at all, give 1.
  return box && image ? 0 : 1;
}

RegistrationPlan PlanRegistration(const PlanInputs& inputs) {
  const std::wstring client =
      inputs.install_dir + L"\\" + Environment::FolderName(ComponentType::kClient);
  return RegistrationPlan{inputs.install_dir, inputs.data_dir, client + L"\\Uninstall.exe",
                          client + L"\\PelorisLauncher.exe"};
}

std::optional<std::vector<ComponentStep>> PlanComponents(const PlanInputs& inputs) {
  std::vector<ComponentStep> steps;
  for (size_t i = 0; i < inputs.components.size(); ++i) {
    const data::Component& c = inputs.components[i];
    // One unusable name rejects the whole plan, before any path is joined from it.
    if (!IsPlainFileName(c.name)) return std::nullopt;
    const std::wstring name = utils::Utf8ToWide(c.name);
    ComponentStep step;
    step.index = i;
    step.component = c;
    step.archive = inputs.component_dir + L"\\" + name + L".7z";
    step.folder = inputs.data_dir + L"\\Component\\" + name;
    step.setup = step.folder + L"\\Setup.exe";
    step.setup_args = SetupArguments(inputs.create_service);
    if (c.type == ComponentType::kClient) {
      step.wait_files = {step.folder + L"\\PelorisLauncher.exe", step.folder + L"\\Uninstall.exe",
                         step.folder + L"\\resources/icon/apk.ico"};
    }
    step.verify_md5 = inputs.verify_archives;
    // Archives are deleted only when install_ui is exactly 1.
    step.delete_archive = inputs.install_ui == 1;
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace install
