// The install stage's plan: which archive each component comes from, where
// it is unpacked, which files must be there afterwards, and how its
// Setup.exe is started; computed as data before anything is touched, so
// that it can be checked from small fixtures without archives or processes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/update/update_info.h"

namespace install {

// What the plan is made from: GlobalConfig's folders and options, read once
// when the run starts (the window's choices are made before it).
struct PlanInputs {
  std::vector<data::Component> components;  // of the update info, in order
  std::wstring install_dir;    // the install folder: registered, holds the client
  std::wstring component_dir;  // where the downloaded archives are
  std::wstring data_dir;       // extraction goes below <data>\Component
  int32_t create_service = 1;  // the configured create-service value
  int32_t install_ui = 0;      // 1: the SDK window
  bool verify_archives = false;  // the archives were not checked in this run
};

// One component's install, in run order.
struct ComponentStep {
  size_t index = 0;
  data::Component component;
  std::wstring archive;  // <component dir>\<name>.7z
  std::wstring folder;   // <data dir>\Component\<name>
  std::wstring setup;    // <folder>\Setup.exe
  // The arguments Setup.exe is started with (after the program itself).
  std::vector<std::wstring> setup_args;
  // Files that must exist before Setup.exe runs, in the order waited for
  // (the client's launcher files; empty for other components).
  std::vector<std::wstring> wait_files;
  // The archive's MD5 is checked before extraction.
  bool verify_md5 = false;
  // The archive is deleted once the component is installed (SDK window).
  bool delete_archive = false;
};

// What registration writes of the folders.
struct RegistrationPlan {
  std::wstring install_path;  // "InstallPath": the install folder
  std::wstring data_path;     // "PelorisData": the data folder
  // <install folder>\Application\Uninstall.exe: the uninstall entry's
  // program and icon.
  std::wstring uninstaller;
  // <install folder>\Application\PelorisLauncher.exe: the URL protocol's command.
  std::wstring launcher;
};
RegistrationPlan PlanRegistration(const PlanInputs& inputs);

// The steps for every component, in order; nothing when a component name is
// not a plain file name (it would leave the folders it is joined to).
std::optional<std::vector<ComponentStep>> PlanComponents(const PlanInputs& inputs);

// Setup.exe's arguments: each option of the command-line map as "--key" and
// its value, keys in byte order: install 1, no-create-desktop-link 1,
// no-create-start-menu-link 1, and, only when create-service is 0,
// no-create-service with an empty value.
std::vector<std::wstring> SetupArguments(int32_t create_service);

// The "ClientType" value for these components: 0 when they hold both a
// type-2 and a type-3 component, else 1.
int32_t ClientTypeFor(const std::vector<data::Component>& components);

}  // namespace install
