// The product's name as the user sees it: in the windows and boxes, the
// links, the uninstall entry and the notifications.
#pragma once

#define PELORIS_PRODUCT_NAME "奎达星匣"
inline constexpr char kShownProductName[] = PELORIS_PRODUCT_NAME;
inline constexpr wchar_t kShownProductNameW[] = L"" PELORIS_PRODUCT_NAME;
#undef PELORIS_PRODUCT_NAME
