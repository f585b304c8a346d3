// The analytics device id, stored for the other programs of the family.
#pragma once
#include <string_view>

// Stores the device id as "svid" under the product's Env key in
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER (both attempted; results unused).
void SaveDeviceId(std::string_view device_id);
