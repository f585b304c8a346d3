// Default values of the store client's per-user settings (under
// HKEY_CURRENT_USER, Environment::GetSettingsKey).  The tables are built
// before main runs and only read afterwards; the installer itself reads only
// "PreDownloadSwitch".
#pragma once
#include <string>
#include <unordered_map>

// Setting name -> default number.
extern const std::unordered_map<std::string, int> SettingDefaults;
// Setting name -> default text.
extern const std::unordered_map<std::wstring, std::wstring> SettingDefaultTexts;
// Auto-start switch name -> default.
extern const std::unordered_map<std::string, int> AutoStartDefaults;

// The store's "PreDownloadSwitch": the low 32 bits of the REG_QWORD under
// the settings key, or its default (1) when the key or value is missing or
// the value has another type.  Any thread.
int GetPreDownloadSwitch();
