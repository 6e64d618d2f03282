// Resource IDs of both launchers' .rc files.
#pragma once

// The shell shows the first icon group, so the main icon has the lowest ID.
#define IDI_MAIN_ICON 108
#define IDI_ALT_ICON 109
